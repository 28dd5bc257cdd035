// The per-user run lock: one run (or diagnostics export) at a time across all
// of this user's sessions and windows, and a lock that no other user can
// hold. It is a byte-range lock on the file run.lock in the folder
// %LOCALAPPDATA%\Velmora-Veridod-Installer, whose DACL admits only the user and LocalSystem
// (HardenDirectoryAcl), so only this user's processes (and the system's
// administrators, who can take any file) can open the file at all; a named
// object would not do, since any local user may create one under a name
// chosen first. The folder lies outside the install root, which the run
// replaces. The system drops the lock when its handle closes, also when the
// process is killed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/handles.h"

namespace vlm {

struct UnlockAndCloseCloser {
  void operator()(HANDLE file) const {
    OVERLAPPED first_byte = {};
    ::UnlockFileEx(file, 0, 1, 0, &first_byte);
    ::CloseHandle(file);
  }
};
// The lock file's handle while it holds the lock; unlocked and closed on reset.
using HeldLockFile = UniqueResource<HANDLE, nullptr, UnlockAndCloseCloser>;

enum class RunLockStatus {
  kTaken,
  kBusy,         // another run of this user holds it
  kUnavailable,  // the folder, the file or the lock could not be had otherwise
};

struct UserRunLock {
  RunLockStatus status = RunLockStatus::kUnavailable;
  // With kUnavailable: the Windows error of the step that failed (0 when the
  // system gave none), and the lock file's path once it is known.
  std::uint32_t error = 0;
  std::wstring path;
  HeldLockFile file;  // set only with kTaken
};

// %LOCALAPPDATA%\Velmora-Veridod-Installer: the folder of the run lock and of
// what the installer keeps beside it; empty without a local application-data
// folder. InstallerFolder makes it when missing, with the DACL that admits
// only the user and LocalSystem (HardenDirectoryAcl, which also refuses a
// reparse point), and is empty on any failure (GetLastError says why).
std::wstring InstallerFolderPath();
std::wstring InstallerFolder();

// Takes the lock without waiting for another holder. Busy only when another
// handle holds the lock (another run of this user); a folder or file that is
// a reparse point, or that cannot be made or opened, is unavailable. Opening
// the file is tried again within the held-file bound while another process
// (a scanner) holds it without sharing. Any thread may release the lock.
UserRunLock TakeUserRunLock();

// The folder of the downloads that a run keeps for the next one, beside the
// lock file: %LOCALAPPDATA%\Velmora-Veridod-Installer\downloads, made and
// hardened (HardenDirectoryAcl) at every call as the lock's folder is, and
// refused, as it is, when it or the folder above it is a reparse point.
// Empty when it cannot be had.
std::wstring HardenedDownloadsFolder();

// What a refusal of an unavailable lock adds to its text, so that a reader
// tells a linked folder from a denied one: "（Windows 错误 N：message；锁文件：
// path）", each part only when known; empty when neither is.
std::wstring RunLockUnavailableDetail(std::uint32_t error, const std::wstring& path);

}  // namespace vlm
