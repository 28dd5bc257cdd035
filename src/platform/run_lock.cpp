/*
 * Takes the user's run lock and prepares the folders around it. TakeUserRunLock hardens the
 * folder, opens the lock file, checks the opened handle and then locks its first byte, each step
 * relying on the one before. The result starts as kUnavailable, so an early return needs only the
 * error. The caller holds the lock for as long as it keeps the returned `file`.
 */
#include "platform/run_lock.h"

#include <shlobj.h>

#include <string>

#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/held_files.h"
#include "platform/security.h"
#include "platform/system_facts.h"

namespace vlm {

std::wstring InstallerFolderPath() {
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  return local_app_data.empty() ? std::wstring() : local_app_data + L"\\Velmora-Veridod-Installer";
}

std::wstring InstallerFolder() {
  const std::wstring folder = InstallerFolderPath();
  return !folder.empty() && HardenDirectoryAcl(folder) ? folder : std::wstring();
}

UserRunLock TakeUserRunLock() {
  UserRunLock lock;
  const std::wstring folder = InstallerFolderPath();
  if (folder.empty()) return lock;
  const std::wstring path = folder + L"\\run.lock";
  lock.path = path;
  if (!HardenDirectoryAcl(folder)) {
    lock.error = GetLastError();
    return lock;
  }

  // Sharing reading and writing, so a scanner's look at the file is no
  // holder; not deleting, so the file cannot be swapped while it is held.
  UniqueFileHandle file;
  RetryWhileHeld([&] {
    file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) lock.error = GetLastError();
    return file.valid();
  });
  if (!file) return lock;
  // OPEN_ALWAYS sets ERROR_ALREADY_EXISTS even when it succeeds on an existing file. Clearing that
  // lets the branch below tell a failed query from a reparse point.
  SetLastError(ERROR_SUCCESS);
  if (!HandleAttributesExclude(file.get(), FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A failed query keeps its error; a file that is a reparse point has none.
    lock.error = GetLastError() != ERROR_SUCCESS ? GetLastError() : kErrorReparsePointEncountered;
    return lock;
  }
  OVERLAPPED first_byte = {};
  // The locked byte need not exist, so an empty file will do. Failing immediately turns another
  // holder into kBusy instead of a wait.
  if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &first_byte)) {
    // Ownership moves to the owner that unlocks before closing; release() keeps the plain one from
    // closing the handle.
    lock.file.reset(file.release());
    lock.status = RunLockStatus::kTaken;
  } else if (GetLastError() == ERROR_LOCK_VIOLATION) {
    lock.status = RunLockStatus::kBusy;
  } else {
    lock.error = GetLastError();
  }
  return lock;
}

std::wstring HardenedDownloadsFolder() {
  const std::wstring folder = InstallerFolderPath();
  // A link at the parent would carry the downloads folder elsewhere, so the parent is checked
  // separately.
  if (folder.empty() || IsReparsePoint(folder)) return std::wstring();
  const std::wstring downloads = folder + L"\\downloads";
  return HardenDirectoryAcl(downloads) ? downloads : std::wstring();
}

std::wstring RunLockUnavailableDetail(std::uint32_t error, const std::wstring& path) {
  std::wstring detail;
  if (error != 0) detail = WindowsErrorWords(error, SystemErrorMessage(error));
  // The "；" joins two parts, so it is left out when no error text came first.
  if (!path.empty()) detail += (detail.empty() ? L"" : L"；") + std::wstring(L"锁文件：") + path;
  return detail.empty() ? detail : L"（" + detail + L"）";
}

}  // namespace vlm
