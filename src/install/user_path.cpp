#include "install/user_path.h"

#include <windows.h>

#include <vector>

#include "install/user_path_rules.h"
#include "platform/handles.h"

namespace vlm {
namespace {

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

std::u16string_view AsUtf16(std::wstring_view text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide strings are UTF-16");
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

// Reads "Path" as text. True with an empty text when the value is absent or
// empty; false when it exists but cannot be taken as text whole: its size or
// data cannot be read (or changed between the two queries), it is neither
// REG_SZ nor REG_EXPAND_SZ, its size is odd, or it holds a NUL before its
// trailing ones (new processes would see the value end there, and an entry
// appended after it would never reach them).
bool ReadPathValue(HKEY key, PathValueReader read_path, std::wstring& text, DWORD& type) {
  type = 0;
  DWORD size = 0;
  LSTATUS status = read_path(key, &type, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    text.clear();
    return true;
  }
  if (status != ERROR_SUCCESS || !IsTextType(type) || size % 2 != 0) return false;
  if (size == 0) {
    text.clear();
    return true;
  }
  std::vector<wchar_t> data(size / 2 + 1, L'\0');
  DWORD read = size;
  status = read_path(key, &type, reinterpret_cast<BYTE*>(data.data()), &read);
  if (status != ERROR_SUCCESS || read != size || !IsTextType(type)) return false;
  std::size_t units = read / 2;
  while (units > 0 && data[units - 1] == L'\0') --units;
  text.assign(data.data(), units);
  return text.find(L'\0') == std::wstring::npos;
}

void BroadcastEnvironmentChange() {
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                      SMTO_ABORTIFHUNG, 2000, &ignored);
}

}  // namespace

long ReadPathValueFromRegistry(void* key, unsigned long* type, unsigned char* data,
                               unsigned long* size) {
  return RegQueryValueExW(static_cast<HKEY>(key), L"Path", nullptr, type, data, size);
}

UserPathResult AddToUserPath(const std::wstring& directory) {
  return AddToUserPathWithReader(directory, ReadPathValueFromRegistry);
}

UserPathResult AddToUserPathWithReader(const std::wstring& directory, PathValueReader read_path) {
  HKEY raw = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_READ | KEY_WRITE, &raw);
  if (opened != ERROR_SUCCESS) return {UserPathOutcome::kNotWritten, static_cast<DWORD>(opened)};
  UniqueRegKey key(raw);
  std::wstring current;
  DWORD type = 0;
  // Going on with an empty or partial text would replace the user's PATH.
  if (!ReadPathValue(key.get(), read_path, current, type)) return {UserPathOutcome::kValueKept};
  if (UserPathHasEntry(AsUtf16(current), AsUtf16(directory))) return {UserPathOutcome::kNamed};

  const std::u16string merged = AppendUserPathEntry(AsUtf16(current), AsUtf16(directory));
  const LSTATUS written = RegSetValueExW(
      key.get(), L"Path", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(merged.c_str()),
      static_cast<DWORD>((merged.size() + 1) * sizeof(char16_t)));
  if (written != ERROR_SUCCESS) return {UserPathOutcome::kNotWritten, static_cast<DWORD>(written)};
  BroadcastEnvironmentChange();
  return {UserPathOutcome::kNamed};
}

UserPathResult RemoveFromUserPath(const std::wstring& directory) {
  HKEY raw = nullptr;
  const LSTATUS opened =
      RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_READ | KEY_WRITE, &raw);
  if (opened == ERROR_FILE_NOT_FOUND) return {UserPathOutcome::kNamed};
  if (opened != ERROR_SUCCESS) return {UserPathOutcome::kNotWritten, static_cast<DWORD>(opened)};
  UniqueRegKey key(raw);
  std::wstring current;
  DWORD type = 0;
  if (!ReadPathValue(key.get(), ReadPathValueFromRegistry, current, type)) {
    return {UserPathOutcome::kValueKept};
  }
  const std::u16string kept = RemoveUserPathEntry(AsUtf16(current), AsUtf16(directory));
  if (kept == AsUtf16(current)) return {UserPathOutcome::kNamed};
  const LSTATUS written =
      kept.empty()
          ? RegDeleteValueW(key.get(), L"Path")
          : RegSetValueExW(key.get(), L"Path", 0, type, reinterpret_cast<const BYTE*>(kept.c_str()),
                           static_cast<DWORD>((kept.size() + 1) * sizeof(char16_t)));
  if (written != ERROR_SUCCESS) return {UserPathOutcome::kNotWritten, static_cast<DWORD>(written)};
  BroadcastEnvironmentChange();
  return {UserPathOutcome::kNamed};
}

bool UserPathReadable() {
  HKEY raw = nullptr;
  const LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_READ, &raw);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  const UniqueRegKey key(raw);
  std::wstring current;
  DWORD type = 0;
  return ReadPathValue(key.get(), ReadPathValueFromRegistry, current, type);
}

}  // namespace vlm
