#include "install/saved_logs.h"

#include <vector>

#include "install/saved_log_rules.h"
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
  const std::wstring folder = installer + L"\\logs";
  return HardenDirectoryAcl(folder) ? folder : std::wstring();
}

// The plain files of the folder that are saved logs; links and folders are
// not among them.
std::vector<std::wstring> SavedLogNames(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry = {};
  const std::wstring pattern = folder + L"\\install-*.log";
  HANDLE raw =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) return names;
  const ScopeExit close_search([raw] { FindClose(raw); });
  do {
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
      names.emplace_back(entry.cFileName);
    }
  } while (FindNextFileW(raw, &entry));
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
  log.path = folder + L"\\" + SavedLogName(stamp);
  // A new file only: never one that is there already, nor a link put there.
  log.file = OpenLogFile(log.path, CREATE_NEW);
  if (!log.file) {
    log.error = GetLastError();
    return log;
  }
  for (const std::wstring& name : SavedLogsBeyondNewest(SavedLogNames(folder), kSavedLogsKept)) {
    std::wstring path = folder;
    path += L'\\';
    path += name;
    DeleteFileW(path.c_str());
  }
  return log;
}

SavedLog CreateSavedUninstallLog(const std::wstring& stamp) {
  SavedLog log;
  const std::wstring folder = LogsFolder();
  if (folder.empty()) {
    log.error = GetLastError();
    return log;
  }
  log.path = folder + L"\\" + SavedUninstallLogName(stamp);
  log.file = OpenLogFile(log.path, CREATE_NEW);
  if (!log.file) log.error = GetLastError();
  return log;
}

UniqueFileHandle CreateLogFile(const std::wstring& path) {
  return OpenLogFile(path, CREATE_ALWAYS);
}

std::wstring NewestSavedLogPath() {
  const std::wstring folder = LogsFolder();
  if (folder.empty()) return std::wstring();
  const std::wstring name = NewestSavedLog(SavedLogNames(folder));
  return name.empty() ? std::wstring() : folder + L"\\" + name;
}

}  // namespace vlm
