#include "install/saved_logs.h"

#include <vector>

#include "install/saved_log_rules.h"
#include "platform/file_helpers.h"
#include "platform/path.h"
#include "platform/run_lock.h"
#include "platform/security.h"

namespace vlm {
namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Made when missing and hardened as the installer's folder is; a reparse
// point is refused. Empty on failure.
std::wstring LogsFolder() {
  const std::wstring installer = InstallerFolder();
  if (installer.empty()) return std::wstring();
  const std::wstring folder = Under(installer, L"logs");
  return HardenDirectoryAcl(folder) ? folder : std::wstring();
}

// The plain files of the folder whose names may be saved logs, with their
// times; links and folders are not among them.
std::vector<FolderFile> SavedLogFiles(const std::wstring& folder) {
  std::vector<FolderFile> files;
  for (const FolderEntry& entry :
       ListFolder(Under(folder, L"install-*.log")).value_or(std::vector<FolderEntry>())) {
    if (entry.IsPlainFile()) files.push_back({entry.name, entry.last_written});
  }
  return files;
}

// The file at `path` when it is a plain file with one link, no larger than
// `cap`, read through the handle that was judged.
bool ReadSingleLinkFile(const std::wstring& path, std::string& text, std::uint64_t cap) {
  const UniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  BY_HANDLE_FILE_INFORMATION info = {};
  return file && GetFileInformationByHandle(file.get(), &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1 && ReadOpenFileBounded(file.get(), text, cap);
}

UniqueFileHandle OpenLogFile(const std::wstring& path, DWORD disposition) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return file;
  DWORD written = 0;
  if (!WriteFile(file.get(), kUtf8Bom, 3, &written, nullptr) || written != 3) {
    const DWORD error = GetLastError();
    file.reset();
    SetLastError(error);
  }
  return file;
}

}  // namespace

SavedLog CreateSavedLog(const std::wstring& stamp) {
  SavedLog log;
  // The folder that could not be had is named: the installer's or its logs folder.
  const std::wstring installer = InstallerFolder();
  if (installer.empty()) {
    log.error = GetLastError();
    log.path = InstallerFolderPath();
    return log;
  }
  const std::wstring folder = Under(installer, L"logs");
  if (!HardenDirectoryAcl(folder)) {
    log.error = GetLastError();
    log.path = folder;
    return log;
  }
  log.path = Under(folder, SavedLogName(stamp).c_str());
  // A new file only: never one that is there already, nor a link put there.
  log.file = OpenLogFile(log.path, CREATE_NEW);
  if (!log.file) {
    log.error = GetLastError();
    return log;
  }
  for (const std::wstring& name : SavedLogsBeyondNewest(SavedLogFiles(folder), kSavedLogsKept)) {
    DeleteFileW(Under(folder, name.c_str()).c_str());
  }
  return log;
}

UniqueFileHandle CreateLogFile(const std::wstring& path) {
  return OpenLogFile(path, CREATE_ALWAYS);
}

SavedLogText ReadNewestSavedLog(std::uint64_t cap) {
  SavedLogText newest;
  const std::wstring folder = LogsFolder();
  if (folder.empty()) return newest;
  for (const std::wstring& name : SavedLogsNewestFirst(SavedLogFiles(folder))) {
    const std::wstring path = Under(folder, name.c_str());
    if (ReadSingleLinkFile(path, newest.text, cap)) {
      newest.path = path;
      break;
    }
  }
  return newest;
}

}  // namespace vlm
