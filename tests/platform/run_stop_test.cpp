// The run's stop signal: who may set it and when, and the child runner's wait
// on it (a check program killed at once, none started after a stop).
#include "platform/run_stop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

const wchar_t kHelperName[] = L"vlm_child_helper.exe";

// RequestRunStop from another thread, as the window or a console handler calls it.
StopAnswer StopFromAnotherThread() {
  StopAnswer answer = StopAnswer::kNoRun;
  std::thread([&answer] { answer = RequestRunStop(); }).join();
  return answer;
}

TEST(RunStop, NothingToStopWithoutALiveRun) {
  EXPECT_EQ(RequestRunStop(), StopAnswer::kNoRun);
  EXPECT_EQ(ThreadStopEvent(), nullptr);
  EXPECT_FALSE(RunStopRequested());
  EXPECT_TRUE(RefuseStops(KeepingProgram::kBaseSetup));  // nothing to keep
  EXPECT_TRUE(EndStops());
}

TEST(RunStop, TakenOnceAndSeenByTheRunsThreadOnly) {
  {
    const RunStopOwner run;
    ASSERT_NE(ThreadStopEvent(), nullptr);
    HANDLE other_thread_event = ThreadStopEvent();
    std::thread([&other_thread_event] { other_thread_event = ThreadStopEvent(); }).join();
    EXPECT_EQ(other_thread_event, nullptr);

    EXPECT_FALSE(RunStopRequested());
    EXPECT_EQ(StopFromAnotherThread(), StopAnswer::kTaken);
    EXPECT_TRUE(RunStopRequested());
    EXPECT_EQ(WaitForSingleObject(ThreadStopEvent(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(StopFromAnotherThread(), StopAnswer::kTaken);  // still stopping
    // A program that must not be stopped is not started after a stop.
    EXPECT_FALSE(RefuseStops(KeepingProgram::kBaseSetup));
    EXPECT_FALSE(EndStops());
  }
  EXPECT_EQ(ThreadStopEvent(), nullptr);
  EXPECT_EQ(RequestRunStop(), StopAnswer::kNoRun);
}

// A stop asked for while the base setup program runs is kept, and taken when
// it has ended well; a failed program's failure ends the run instead.
TEST(RunStop, KeptWhileAProgramRunsAndTakenWhenItEnds) {
  for (const bool succeeded : {true, false}) {
    const RunStopOwner run;
    ASSERT_TRUE(RefuseStops(KeepingProgram::kBaseSetup));
    EXPECT_EQ(StopFromAnotherThread(), StopAnswer::kKeptForBaseSetup);
    EXPECT_FALSE(RunStopRequested());
    AllowStops(succeeded);
    EXPECT_EQ(RunStopRequested(), succeeded);
    EXPECT_EQ(EndStops(), !succeeded);
  }
  const RunStopOwner run;
  ASSERT_TRUE(RefuseStops(KeepingProgram::kCoreInstaller));
  EXPECT_EQ(StopFromAnotherThread(), StopAnswer::kKeptForCoreInstaller);
  EXPECT_FALSE(RunStopRequested());
  EXPECT_TRUE(EndStops()) << "the run ends with the core installer; the stop is not taken";
  EXPECT_EQ(StopFromAnotherThread(), StopAnswer::kNoRun) << "a run that only cleans up";
}

TEST(RunStop, ChildRunnerKillsTheChildAtOnceAndStartsNoneAfter) {
  const RunStopOwner run;
  const std::wstring helper = test::TestProgramPath(kHelperName);
  std::thread stopper([] {
    Sleep(500);
    RequestRunStop();
  });
  const ULONGLONG start = GetTickCount64();
  const ChildProcessResult stopped =
      RunChildProcess(helper, {L"hang"}, std::string("unread"), 60000, 3000);
  const ULONGLONG elapsed = GetTickCount64() - start;
  stopper.join();
  EXPECT_TRUE(stopped.started);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_FALSE(stopped.Succeeded());
  EXPECT_LT(elapsed, 10000u) << "waited for the time limit";
  EXPECT_TRUE(test::NoProcessLeft(kHelperName));

  const ChildProcessResult after =
      RunChildProcess(helper, {L"exit", L"0"}, std::nullopt, 60000, 3000);
  EXPECT_FALSE(after.started);
  EXPECT_TRUE(after.stopped);
  EXPECT_FALSE(after.Succeeded());
}

}  // namespace
}  // namespace vlm
