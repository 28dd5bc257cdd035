#include "platform/system_facts.h"

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "platform/handles.h"

// The known folders the program asks for (values of the system's
// knownfolders.h). Defined here rather than taken from libuuid, whose one
// object holds every GUID of the system's headers: 40 KB of the executable
// for these five. A further folder is defined here too.
extern "C" {
extern const GUID FOLDERID_LocalAppData = {
    0xf1b32785, 0x6fba, 0x4fcf, {0x9d, 0x55, 0x7b, 0x8e, 0x7f, 0x15, 0x70, 0x91}};
extern const GUID FOLDERID_Profile = {
    0x5e6c858f, 0x0e22, 0x4760, {0x9a, 0xfe, 0xea, 0x33, 0x17, 0xb6, 0x71, 0x73}};
extern const GUID FOLDERID_ProgramFiles = {
    0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
extern const GUID FOLDERID_ProgramFilesX86 = {
    0x7c5a40ef, 0xa0fb, 0x4bfc, {0x87, 0x4a, 0xc0, 0xf2, 0xe0, 0xb9, 0xfa, 0x8e}};
extern const GUID FOLDERID_System = {
    0x1ac14e77, 0x02e7, 0x4e5d, {0xb7, 0x44, 0x2e, 0xb1, 0xae, 0x51, 0x98, 0xb7}};
}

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

std::wstring RunningImagePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      // Started from a share, Wine 8 names the image "UNC\server\share\..."
      // (the NT path less its leading "\??\" part), which opens nothing, where
      // Windows gives "\\server\share\...". A module's path is never
      // relative, so the first form can only mean the second.
      if (path.compare(0, 4, L"UNC\\") == 0) path.replace(0, 3, L"\\");
      return path;
    }
    if (buffer.size() >= 32768) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vlm
