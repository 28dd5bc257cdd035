// The request watch's deadlines are measured in time the machine was awake:
// a watch whose clock stands still while the wall clock runs (a machine
// asleep) gives nothing up, and gives up as soon as its clock passes the
// deadline.
#include "net/request_watch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/run_stop.h"

namespace vlm {
namespace {

constexpr std::uint32_t kWindowMs = 1000;
constexpr DWORD kAsleepMs = 2500;  // two and a half windows on the wall clock

std::atomic<std::uint64_t> g_awake_ms{1000000};

std::uint64_t TestClock() { return g_awake_ms.load(); }

struct Sleeper {
  UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> after_sleep{0};  // 1: still watched, 2: given up
};

TEST(AwakeMilliseconds, IsTheUnbiasedInterruptTime) {
  ULONGLONG before = 0;
  ULONGLONG after = 0;
  QueryUnbiasedInterruptTime(&before);
  const std::uint64_t awake = AwakeMilliseconds();
  QueryUnbiasedInterruptTime(&after);
  EXPECT_GE(awake, before / 10000);
  EXPECT_LE(awake, after / 10000);
}

TEST(RunWatched, TimeAsleepCountsAgainstNoWait) {
  const RequestWaitLimits limits = {kWindowMs, kWindowMs, 100, 65536};
  const struct {
    RequestPhase phase;
    WatchEnd end;
  } cases[] = {
      {RequestPhase::kSending, WatchEnd::kSendTimedOut},
      {RequestPhase::kWaitingForHead, WatchEnd::kHeadTimedOut},
      {RequestPhase::kBody, WatchEnd::kTooSlow},
  };
  for (const auto& c : cases) {
    auto watch = std::make_shared<RequestWatch>(limits, TestClock);
    ASSERT_EQ(watch->clock, &TestClock);
    auto sleeper = std::make_shared<Sleeper>();
    ASSERT_TRUE(sleeper->release);
    const RequestPhase phase = c.phase;
    const WatchEnd end = RunWatched(
        watch,
        [watch, sleeper, phase] {
          EnterPhase(*watch, phase);
          Sleep(kAsleepMs);  // the machine sleeps: its awake clock stands still
          sleeper->after_sleep = UnlessAbandoned(*watch, [] { return true; }) ? 1 : 2;
          g_awake_ms += kWindowMs + 1;  // awake again, just past the window
          WaitForSingleObject(sleeper->release.get(), INFINITE);
        },
        [] {});
    EXPECT_EQ(end, c.end) << static_cast<int>(c.phase);
    EXPECT_EQ(sleeper->after_sleep.load(), 1)
        << "given up while the machine slept, phase " << static_cast<int>(c.phase);
    SetEvent(sleeper->release.get());
  }
}

TEST(RunWatched, TheRunsStopGivesTheRequestUpInEveryPhase) {
  const RequestWaitLimits limits = {600000, 600000, 1, 65536};
  for (RequestPhase phase :
       {RequestPhase::kSending, RequestPhase::kWaitingForHead, RequestPhase::kBody}) {
    const RunStopOwner run;
    auto watch = std::make_shared<RequestWatch>(limits);
    auto sleeper = std::make_shared<Sleeper>();
    bool abandoned_by_caller = false;
    std::thread stopper([] {
      Sleep(300);
      RequestRunStop();
    });
    const ULONGLONG start = GetTickCount64();
    const WatchEnd end = RunWatched(
        watch,
        [watch, sleeper, phase] {
          EnterPhase(*watch, phase);
          WaitForSingleObject(sleeper->release.get(), INFINITE);
        },
        [&abandoned_by_caller] { abandoned_by_caller = true; });
    const ULONGLONG elapsed = GetTickCount64() - start;
    stopper.join();
    EXPECT_EQ(end, WatchEnd::kStopped) << static_cast<int>(phase);
    EXPECT_TRUE(abandoned_by_caller);
    EXPECT_TRUE(watch->abandoned);
    EXPECT_LT(elapsed, 10000u);
    SetEvent(sleeper->release.get());

    // A stopped run starts no request.
    bool ran = false;
    EXPECT_EQ(RunWatched(
                  std::make_shared<RequestWatch>(limits), [&ran] { ran = true; }, [] {}),
              WatchEnd::kStopped);
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace vlm
