/*
 * Opens the path once and asks every question of that one handle, so the answers all describe the
 * same object.
 */
#include "trust/file_status.h"

#include <windows.h>

#include "platform/handles.h"
#include "platform/path_win32.h"

namespace vlm {

bool IsRegularFileFollowingLinks(const std::wstring& path) {
  if (path.empty()) return false;
  UniqueFileHandle file = OpenForQuery(path);
  if (!file) return false;
  // Pipes and character devices such as NUL can be opened too, but are not disk files.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace vlm
