#include "trust/file_status.h"

#include <windows.h>

#include "platform/handles.h"

namespace vlm {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens for attribute queries, following links; directories included.
UniqueFileHandle OpenForQuery(const std::wstring& path) {
  return UniqueFileHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool IsRegularFileFollowingLinks(const std::wstring& path) {
  if (path.empty()) return false;
  UniqueFileHandle file = OpenForQuery(path);
  if (!file) return false;
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace vlm
