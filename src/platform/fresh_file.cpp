#include "platform/fresh_file.h"

namespace vlm {

bool IsSingleLinkPlainFile(HANDLE handle) {
  // Two small queries, not GetFileInformationByHandle: under some platforms
  // that one also asks for the volume and costs ten times as much.
  FILE_STANDARD_INFO standard = {};
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  return GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof(standard)) &&
         GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof(tag)) &&
         !standard.Directory && standard.NumberOfLinks == 1 &&
         (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool RemoveOwnFile(const std::wstring& path) {
  // Opening for removal with every sharing mode: a reader elsewhere does not
  // keep the name, and the checks and the removal are on the one handle.
  const UniqueFileHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  if (!IsSingleLinkPlainFile(file.get())) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != FALSE;
}

UniqueFileHandle CreateFreshFile(const std::wstring& path, DWORD access, DWORD share) {
  const auto create = [&] {
    return UniqueFileHandle(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
  };
  // Most names are new: the removal is only tried for one that exists.
  UniqueFileHandle file = create();
  if (!file && GetLastError() == ERROR_FILE_EXISTS) {
    if (!RemoveOwnFile(path)) return UniqueFileHandle();
    file = create();
  }
  if (file && !IsSingleLinkPlainFile(file.get())) {
    file.reset();
    SetLastError(ERROR_ACCESS_DENIED);
  }
  return file;
}

bool WriteFreshFile(const std::wstring& path, std::string_view data) {
  if (data.size() > MAXDWORD) return false;  // one write call carries the whole length
  const UniqueFileHandle file = CreateFreshFile(path, GENERIC_WRITE);
  if (!file) return false;
  if (data.empty()) return true;
  DWORD written = 0;
  return WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
         written == data.size();
}

}  // namespace vlm
