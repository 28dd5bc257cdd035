/*
 * Resolves a path through the file system even when its tail does not exist yet.
 * WeaklyCanonicalPath makes the input a full path, then opens ever shorter prefixes with
 * OpenForQuery until one succeeds; FinalPathOf names what was opened, and the unopened tail is put
 * back. Both system queries run twice, first for the size and then for the text.
 */
#include "platform/path_win32.h"

#include <windows.h>

#include <vector>

#include "platform/handles.h"
#include "platform/path.h"

namespace vlm {
namespace {

std::wstring FinalPathOf(HANDLE handle) {
  const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, VOLUME_NAME_DOS);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(
      handle, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  // On success the second call returns the length without the terminator, so a value reaching the
  // buffer size means the path grew between the calls.
  if (length == 0 || length >= buffer.size()) return std::wstring();
  std::wstring path(buffer.data(), length);
  // The UNC form is tested first because it also starts with "\\?\": stripping only that from
  // "\\?\UNC\server\share" would leave "UNC\server\share".
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::wstring FullPathOf(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return std::wstring();
  return std::wstring(buffer.data(), length);
}

}  // namespace

UniqueFileHandle OpenForQuery(const std::wstring& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
  return UniqueFileHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::wstring WeaklyCanonicalPath(const std::wstring& path) {
  if (path.empty()) return std::wstring();
  std::wstring full = StripTrailingSeparators(FullPathOf(DevicePathToDrivePath(path)));
  if (full.empty()) return std::wstring();

  // Walk back from the whole path to the longest prefix that can be opened,
  // never above the root ("c:\", "\\server\share").
  const std::size_t root = RootLength(full);
  std::size_t prefix_end = full.size();
  while (true) {
    UniqueFileHandle handle = OpenForQuery(full.substr(0, prefix_end));
    if (handle) {
      std::wstring resolved = FinalPathOf(handle.get());
      if (resolved.empty()) return std::wstring();
      std::wstring rest = full.substr(prefix_end);
      if (!rest.empty() && IsPathSeparator(rest.front())) rest.erase(0, 1);
      if (rest.empty()) return resolved;
      if (!IsPathSeparator(resolved.back())) resolved += L'\\';
      return resolved + rest;
    }
    if (prefix_end <= root) return full;  // nothing of it exists
    const std::size_t cut = full.find_last_of(L"\\/", prefix_end - 1);
    // For "C:\a\new.txt" the prefix end goes from 12 to 4 and then to 3. The last cut is at index
    // 2, and without the clamp to the root "C:" would be opened, which means the drive's current
    // directory.
    prefix_end = (cut == std::wstring::npos || cut < root) ? root : cut;
  }
}

}  // namespace vlm
