/*
 * Answers questions about the running system by asking Windows anew on each call; nothing is
 * cached. Failures come back as false or an empty string, so callers cannot tell a failed
 * elevation query from a process that is not elevated.
 */
#include "platform/system_facts.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/handles.h"

namespace vlm {
namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

// Build counts only for major 10: 10 with 19041 passes, 10 with 19040 fails, 11 with 0 passes.
// Windows 11 itself reports major 10.
bool MeetsMinimumWindowsVersion(std::uint32_t major, std::uint32_t build) {
  return major > 10 || (major == 10 && build > 19040);
}

bool GetWindowsVersion(std::uint32_t& major, std::uint32_t& build) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return false;
  // The Win32 version functions lie according to the compatibility manifest;
  // ntdll's answer is the real one.
  auto rtl_get_version = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (rtl_get_version == nullptr) return false;
  OSVERSIONINFOW info = {};
  // Five 4-byte fields and 128 two-byte characters: 20 + 256 = 276.
  static_assert(sizeof(info) == 276, "wide OSVERSIONINFOW layout");
  info.dwOSVersionInfoSize = sizeof(info);
  if (rtl_get_version(&info) != 0) return false;
  // Set before the minimum is tested, so a system that is too old still reports its numbers; the
  // earlier failures leave both untouched.
  major = info.dwMajorVersion;
  build = info.dwBuildNumber;
  return MeetsMinimumWindowsVersion(major, build);
}

bool IsProcessElevated() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

std::wstring SystemErrorMessage(std::uint32_t code, HMODULE module) {
  if (code == 0) return std::wstring();
  // Without IGNORE_INSERTS, a message containing %1 would need arguments, and none are passed.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The system allocated this buffer; the result is a copy made before it is freed.
  const UniqueLocalMem owned(text);
  return length == 0 || text == nullptr ? std::wstring() : std::wstring(text, length);
}

std::wstring GetKnownFolderPath(REFKNOWNFOLDERID folder) {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(folder, 0, nullptr, &raw);
  std::wstring path;
  if (SUCCEEDED(hr) && raw != nullptr) path = raw;
  CoTaskMemFree(raw);  // also on failure, as the call may return a buffer
  return path;
}

}  // namespace vlm
