#include "platform/run_lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace vlm {
namespace {

// The lock belongs to a thread: another thread of the same process counts
// as another run, as another process would.
int StatusSeenByAnotherThread() {
  int status = -1;
  std::thread([&status] { status = TakeUserRunLock().status; }).join();
  return status;
}

TEST(TakeUserRunLock, OneHolderAtATimeAndAnAbandonedLockIsTakenOver) {
  {
    UserRunLock first = TakeUserRunLock();
    ASSERT_EQ(first.status, kRunLockTaken);
    EXPECT_EQ(StatusSeenByAnotherThread(), kRunLockBusy);
    first.mutex.reset();
    EXPECT_EQ(StatusSeenByAnotherThread(), kRunLockTaken);
  }
  // A holder that ends without releasing (a killed run) abandons the mutex.
  HANDLE kept = nullptr;
  std::thread([&kept] {
    UserRunLock lock = TakeUserRunLock();
    ASSERT_EQ(lock.status, kRunLockTaken);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), lock.mutex.get(), GetCurrentProcess(), &kept,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    CloseHandle(lock.mutex.release());
  }).join();
  ASSERT_NE(kept, nullptr);
  const UniqueHandle keep_alive(kept);  // the mutex outlives its owner thread
  EXPECT_EQ(StatusSeenByAnotherThread(), kRunLockTaken);
}

}  // namespace
}  // namespace vlm
