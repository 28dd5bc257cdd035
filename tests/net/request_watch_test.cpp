// The request watch's deadlines are measured in time the machine was awake:
// a watch whose clock stands still while the wall clock runs (a machine
// asleep) gives nothing up, and gives up as soon as its clock passes the
// deadline. Request threads serve one request after another, for concurrent
// callers too, one of them stays for the next request, and a thread whose
// request was given up serves no other.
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

// The request thread of one request, kept open so that its id stays its own
// (an ended thread's id may be handed to a new thread once no handle is left).
struct RanOn {
  DWORD id = 0;
  UniqueHandle thread;
};

// Runs a request that finishes at once and tells which thread ran it.
RanOn RunQuickRequest(const RequestWaitLimits& limits) {
  auto ran_on = std::make_shared<RanOn>();
  const WatchEnd end = RunWatched(
      std::make_shared<RequestWatch>(limits),
      [ran_on] {
        ran_on->id = GetCurrentThreadId();
        ran_on->thread.reset(OpenThread(SYNCHRONIZE, FALSE, ran_on->id));
      },
      [] {});
  EXPECT_EQ(end, WatchEnd::kFinished);
  EXPECT_TRUE(ran_on->thread);
  return std::move(*ran_on);
}

constexpr RequestWaitLimits kRoomyLimits = {600000, 600000, 1, 65536};

TEST(RunWatched, RequestsOneAfterAnotherShareOneThread) {
  const RanOn first = RunQuickRequest(kRoomyLimits);
  EXPECT_NE(first.id, GetCurrentThreadId());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(RunQuickRequest(kRoomyLimits).id, first.id) << i;
  EXPECT_EQ(WaitForSingleObject(first.thread.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(RunWatched, ConcurrentCallersEachHaveAThreadAndLeaveItForTheNext) {
  // Both requests wait until both run: they finish only on two threads.
  UniqueHandle both_running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(both_running);
  std::atomic<int> running{0};
  RanOn ran_on[2];
  WatchEnd ends[2] = {WatchEnd::kNotStarted, WatchEnd::kNotStarted};
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      auto seen = std::make_shared<RanOn>();
      const HANDLE event = both_running.get();
      ends[i] = RunWatched(
          std::make_shared<RequestWatch>(kRoomyLimits),
          [seen, event, &running] {
            seen->id = GetCurrentThreadId();
            seen->thread.reset(OpenThread(SYNCHRONIZE, FALSE, seen->id));
            if (++running == 2) SetEvent(event);
            WaitForSingleObject(event, 20000);
          },
          [] {});
      ran_on[i] = std::move(*seen);
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_EQ(ends[0], WatchEnd::kFinished);
  ASSERT_EQ(ends[1], WatchEnd::kFinished);
  EXPECT_EQ(running.load(), 2);
  EXPECT_NE(ran_on[0].id, ran_on[1].id);

  const DWORD next = RunQuickRequest(kRoomyLimits).id;
  EXPECT_TRUE(next == ran_on[0].id || next == ran_on[1].id) << "a third thread was started";
  // One idle thread is kept; the other ended with its request.
  const RanOn& other = next == ran_on[0].id ? ran_on[1] : ran_on[0];
  EXPECT_EQ(WaitForSingleObject(other.thread.get(), 20000), WAIT_OBJECT_0)
      << "a second idle thread was kept";
}

TEST(RunWatched, AThreadWhoseRequestWasGivenUpServesNoOther) {
  const struct {
    const char* how;
    RequestWaitLimits limits;
    WatchEnd end;
  } cases[] = {
      {"at a deadline", {600000, 300, 1, 65536}, WatchEnd::kSendTimedOut},
      {"by the run's stop", kRoomyLimits, WatchEnd::kStopped},
  };
  for (const auto& c : cases) {
    const RanOn before = RunQuickRequest(kRoomyLimits);  // an idle thread exists
    std::unique_ptr<RunStopOwner> run;
    std::thread stopper;
    if (c.end == WatchEnd::kStopped) {
      run = std::make_unique<RunStopOwner>();
      stopper = std::thread([] {
        Sleep(300);
        RequestRunStop();
      });
    }
    auto sleeper = std::make_shared<Sleeper>();
    auto given_up = std::make_shared<RanOn>();
    UniqueHandle recorded(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(recorded);
    const HANDLE recorded_event = recorded.get();
    const WatchEnd end = RunWatched(
        std::make_shared<RequestWatch>(c.limits),
        [sleeper, given_up, recorded_event] {
          given_up->id = GetCurrentThreadId();
          given_up->thread.reset(OpenThread(SYNCHRONIZE, FALSE, given_up->id));
          SetEvent(recorded_event);
          WaitForSingleObject(sleeper->release.get(), INFINITE);
        },
        [] {});
    if (stopper.joinable()) stopper.join();
    run.reset();
    EXPECT_EQ(end, c.end) << c.how;
    ASSERT_EQ(WaitForSingleObject(recorded_event, 20000), WAIT_OBJECT_0) << c.how;
    EXPECT_EQ(given_up->id, before.id) << c.how << ": the idle thread was not taken";

    // While the given-up call is still blocked, and once it has returned.
    EXPECT_NE(RunQuickRequest(kRoomyLimits).id, given_up->id) << c.how;
    SetEvent(sleeper->release.get());
    EXPECT_EQ(WaitForSingleObject(given_up->thread.get(), 20000), WAIT_OBJECT_0)
        << c.how << ": the given-up thread did not end";
    EXPECT_NE(RunQuickRequest(kRoomyLimits).id, given_up->id) << c.how;
  }
}

}  // namespace
}  // namespace vlm
