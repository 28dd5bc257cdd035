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
// point is refused.
std::wstring LogsFolder() {
  const std::wstring installer = InstallerFolder();
  if (installer.empty()) return std::wstring();
  const std::wstring folder = Under(installer, L"logs");
  return HardenDirectoryAcl(folder) ? folder : std::wstring();
}

// The plain files of the folder that are saved logs; links and folders are
// not among them.
std::vector<std::wstring> SavedLogNames(const std::wstring& folder) {
  std::vector<std::wstring> names;
  for (const FolderEntry& entry :
       ListFolder(Under(folder, L"install-*.log")).value_or(std::vector<FolderEntry>())) {
    if (entry.IsPlainFile()) names.push_back(entry.name);
  }
  return names;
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
  const std::wstring folder = LogsFolder();
  if (folder.empty()) {
    log.error = GetLastError();
    return log;
  }
  log.path = Under(folder, SavedLogName(stamp).c_str());
  // A new file only: never one that is there already, nor a link put there.
  log.file = OpenLogFile(log.path, CREATE_NEW);
  if (!log.file) {
    log.error = GetLastError();
    return log;
  }
  for (const std::wstring& name : SavedLogsBeyondNewest(SavedLogNames(folder), kSavedLogsKept)) {
    DeleteFileW(Under(folder, name.c_str()).c_str());
  }
  return log;
}

UniqueFileHandle CreateLogFile(const std::wstring& path) {
  return OpenLogFile(path, CREATE_ALWAYS);
}

std::wstring NewestSavedLogPath() {
  const std::wstring folder = LogsFolder();
  if (folder.empty()) return std::wstring();
  const std::wstring name = NewestSavedLog(SavedLogNames(folder));
  return name.empty() ? std::wstring() : Under(folder, name.c_str());
}

}  // namespace vlm
