#include "platform/run_lock.h"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/held_files_seam.h"
#include "platform/security.h"
#include "platform/system_facts.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

// Another thread of the same process counts as another run, as another
// process would: the lock belongs to the handle that took it.
RunLockStatus StatusSeenByAnotherThread() {
  RunLockStatus status = RunLockStatus::kUnavailable;
  std::thread([&status] { status = TakeUserRunLock().status; }).join();
  return status;
}

std::wstring LockFile() {
  return GetKnownFolderPath(FOLDERID_LocalAppData) + L"\\Velmora-Veridod-Installer\\run.lock";
}

TEST(TakeUserRunLock, OneHolderAtATimeAndAHolderThatEndsWithoutUnlockingFreesIt) {
  {
    UserRunLock first = TakeUserRunLock();
    ASSERT_EQ(first.status, RunLockStatus::kTaken);
    EXPECT_EQ(StatusSeenByAnotherThread(), RunLockStatus::kBusy);
    first.file.reset();
    EXPECT_EQ(StatusSeenByAnotherThread(), RunLockStatus::kTaken);
  }
  // A killed holder's handle is closed by the system without an unlock.
  UserRunLock killed = TakeUserRunLock();
  ASSERT_EQ(killed.status, RunLockStatus::kTaken);
  CloseHandle(killed.file.release());
  EXPECT_EQ(StatusSeenByAnotherThread(), RunLockStatus::kTaken);
}

// Only this user's processes can open the file at all; the name of a named
// object in the global namespace does not matter any more.
TEST(TakeUserRunLock, IsAFileInAFolderOfTheUserNotANameAnyoneCanTake) {
  const std::wstring squatted = L"Global\\VlmVeridodInstallerRun-" + GetCurrentUserSidString();
  const UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, squatted.c_str()));
  ASSERT_TRUE(event.valid());
  const UserRunLock lock = TakeUserRunLock();
  EXPECT_EQ(lock.status, RunLockStatus::kTaken);
  const DWORD attributes = GetFileAttributesW(LockFile().c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ(LockFile().find(L"\\Velmora-Veridod\\"), std::wstring::npos)
      << "outside the install root";
}

// A lock that cannot be had keeps the Windows error and the file's path: here
// a folder in the file's place, which cannot be opened as the file.
TEST(TakeUserRunLock, AnUnavailableLockKeepsTheWindowsErrorAndThePath) {
  ASSERT_EQ(TakeUserRunLock().status, RunLockStatus::kTaken);  // the folder exists
  ASSERT_TRUE(DeleteFileW(LockFile().c_str()));
  ASSERT_TRUE(CreateDirectoryW(LockFile().c_str(), nullptr));
  const UserRunLock lock = TakeUserRunLock();
  RemoveDirectoryW(LockFile().c_str());
  EXPECT_EQ(lock.status, RunLockStatus::kUnavailable);
  EXPECT_EQ(lock.error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(lock.path, LockFile());
  const std::wstring detail = RunLockUnavailableDetail(lock.error, lock.path);
  const std::wstring lead = L"（Windows 错误 5：";
  const std::wstring end = L"；锁文件：" + LockFile() + L"）";
  EXPECT_EQ(detail.rfind(lead, 0), 0u);
  ASSERT_GT(detail.size(), lead.size() + end.size()) << "no system message";
  EXPECT_EQ(detail.substr(detail.size() - end.size()), end);
  EXPECT_EQ(TakeUserRunLock().status, RunLockStatus::kTaken);
}

// A scanner's hold on the file is no run: the open is tried again while the
// file is held, and a hold past the bound is "unavailable", never "busy".
TEST(TakeUserRunLock, AFileHeldWithoutSharingIsWaitedForAndNeverTakenForAnotherRun) {
  ASSERT_EQ(TakeUserRunLock().status, RunLockStatus::kTaken);  // the file exists
  {
    const test::ScopedHold scanner(LockFile(), 0, std::chrono::milliseconds(500));
    ASSERT_TRUE(scanner.holding());
    EXPECT_EQ(TakeUserRunLock().status, RunLockStatus::kTaken);
  }
  SetHeldFileRuleEnabled(false);
  {
    const test::ScopedHold scanner(LockFile(), 0, std::chrono::milliseconds(500));
    ASSERT_TRUE(scanner.holding());
    EXPECT_EQ(TakeUserRunLock().status, RunLockStatus::kUnavailable);
  }
  SetHeldFileRuleEnabled(true);
}

}  // namespace
}  // namespace vlm
