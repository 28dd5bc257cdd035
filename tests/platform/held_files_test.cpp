// The held-file rule against real holds: a handle of this process opened with
// the share mode a real-time scanner uses refuses the rule's operations (Wine
// enforces share modes between handles as Windows does) until it is closed.
#include "platform/held_files.h"
#include "platform/workspace.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/file_helpers.h"
#include "platform/held_files_seam.h"
#include "platform/text_encoding.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using Clock = std::chrono::steady_clock;

using Hold = test::ScopedHold;

// Sets the process-wide held-file rule for one scope. The destructor always switches it on,
// whatever it was before, so these objects must not be nested; it also runs when an ASSERT leaves
// the test early, which keeps later tests from running without the rule.
class RuleSwitch {
 public:
  explicit RuleSwitch(bool enabled) { SetHeldFileRuleEnabled(enabled); }
  ~RuleSwitch() { SetHeldFileRuleEnabled(true); }
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RetryWhileHeld, TriesHeldErrorsSevenTimesWithinTheBoundAndOtherErrorsOnce) {
  struct Case {
    DWORD error;
    int attempts;
  };
  // Access denied counts as held as well, along with the two share and lock errors. A missing file
  // or a full disk will not pass by waiting, so those are tried once.
  const Case cases[] = {{ERROR_SHARING_VIOLATION, 7},
                        {ERROR_LOCK_VIOLATION, 7},
                        {ERROR_ACCESS_DENIED, 7},
                        {ERROR_FILE_NOT_FOUND, 1},
                        {ERROR_DISK_FULL, 1}};
  for (const Case& c : cases) {
    int calls = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(RetryWhileHeld([&] {
      ++calls;
      SetLastError(c.error);
      return false;
    }));
    // The last attempt's error must survive the retry loop, because callers read GetLastError
    // after a failure.
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(calls, c.attempts) << c.error;
    if (c.attempts == 7) {
      // The six waits are 50, 100, 200, 400, 800 and 1600 ms, 3.15 s together; the limit sits just
      // below that sum.
      EXPECT_GE(SecondsSince(start), 3.1) << c.error;  // 50 ms doubling, 6 waits
    }
  }
}

TEST(RetryWhileHeld, StopsAtTheFirstSuccess) {
  int calls = 0;
  EXPECT_TRUE(RetryWhileHeld([&] {
    // Set on the successful call too: the returned value decides, not the error left behind.
    SetLastError(ERROR_SHARING_VIOLATION);
    return ++calls == 3;
  }));
  EXPECT_EQ(calls, 3);
}

TEST(RetryWhileHeld, ReadsAFileOnceAnUnsharedHoldEndsAndNotWithoutTheRule) {
  test::TempDir dir;
  const std::wstring path = dir / L"archive.bin";
  ASSERT_TRUE(test::WriteTestFile(path, std::string(100000, 'a')));
  std::string bytes;
  {
    // Declared before the hold, so the hold ends first and the rule comes back on after it.
    RuleSwitch off(false);
    // Share mode 0 refuses every other open of the file, reading included.
    Hold hold(path, 0, std::chrono::milliseconds(500));
    ASSERT_TRUE(hold.holding());
    EXPECT_FALSE(RetryWhileHeld([&] { return ReadFileBounded(path, bytes, 1 << 20); }));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  // The rule is on again here. With attempts at about 0, 50, 150, 350 and 750 ms, the fifth is the
  // first to fall after the 500 ms hold.
  Hold hold(path, 0, std::chrono::milliseconds(500));
  ASSERT_TRUE(hold.holding());
  EXPECT_TRUE(RetryWhileHeld([&] { return ReadFileBounded(path, bytes, 1 << 20); }));
  EXPECT_EQ(bytes.size(), 100000u);
}

TEST(WaitUntilReadable, ReturnsOnceAnUnsharedHoldEndsOrTheBoundHasPassed) {
  test::TempDir dir;
  const std::wstring path = dir / L"safe_extract.py";
  ASSERT_TRUE(test::WriteTestFile(path, "print(1)\n"));
  std::string bytes;
  {
    Hold hold(path, 0, std::chrono::milliseconds(600));
    ASSERT_TRUE(hold.holding());
    const Clock::time_point start = Clock::now();
    WaitUntilReadable(path);
    // Below the 600 ms of the hold, because the hold's time began a little before the clock was
    // read.
    EXPECT_GE(SecondsSince(start), 0.5);
    EXPECT_TRUE(test::ReadTestFile(path, bytes));
  }
  // Outlasts the roughly 3.15 s of waiting, so WaitUntilReadable gives up and the read that
  // follows still fails.
  Hold longer(path, 0, std::chrono::milliseconds(5000));
  ASSERT_TRUE(longer.holding());
  const Clock::time_point start = Clock::now();
  WaitUntilReadable(path);
  EXPECT_GE(SecondsSince(start), 3.1);
  EXPECT_FALSE(test::ReadTestFile(path, bytes));
}

// The start refused while the hold lasts is tried again, and each refusal is
// kept for the log with its error.
TEST(RunWrittenProgram, StartsACopiedProgramOnceAnUnsharedHoldEndsAndNotWithoutTheRule) {
  test::TempDir dir;
  const std::wstring copy = dir / L"copied-setup.exe";
  // The test program copies itself to have a real executable to start.
  wchar_t own[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  ASSERT_TRUE(CopyFileW(own, copy.c_str(), FALSE));
  // The filter excludes every test, so the copied program runs none, exits with 0 and cannot start
  // further copies.
  const std::vector<std::wstring> list_nothing = {L"--gtest_filter=-*"};
  std::uint32_t refused = 0;
  {
    RuleSwitch off(false);
    Hold hold(copy, 0, std::chrono::milliseconds(500));
    ASSERT_TRUE(hold.holding());
    const ChildProcessResult once =
        RunWrittenProgram(copy, list_nothing, std::nullopt, 60000, 1000);
    EXPECT_FALSE(once.started);
    EXPECT_TRUE(once.held_start_errors.empty());
    // Kept from the run without the rule, so the later checks compare with the error the system
    // really gave instead of a fixed number.
    refused = once.start_error;
  }
  Hold hold(copy, 0, std::chrono::milliseconds(500));
  ASSERT_TRUE(hold.holding());
  const ChildProcessResult run = RunWrittenProgram(copy, list_nothing, std::nullopt, 60000, 1000);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0u);
  // At least one refusal must have been recorded; otherwise front() below would have nothing to
  // return.
  ASSERT_FALSE(run.held_start_errors.empty());
  EXPECT_EQ(run.held_start_errors.front(), refused);
  const std::vector<std::wstring> lines = HeldStartLines(copy, run);
  // One log line for each refused start, in order, so the number in the last line equals the count
  // of lines.
  ASSERT_EQ(lines.size(), run.held_start_errors.size());
  const std::wstring first = L"! 刚写入的程序暂时无法启动（可能正被安全软件扫描）：" + copy +
                             L"（Windows 错误 " + std::to_wstring(refused) + L"：";
  EXPECT_EQ(lines.front().rfind(first, 0), 0u) << WideToUtf8(lines.front());
  const std::wstring last = L"），第 " + std::to_wstring(lines.size()) + L" 次重试。";
  // The length is tested first because the subtraction would wrap around for a shorter line; such
  // a line is compared whole, fails and is printed.
  EXPECT_EQ(lines.back().size() > last.size()
                ? lines.back().substr(lines.back().size() - last.size())
                : lines.back(),
            last);
}

TEST(RemoveWorkspace, RemovesATreeOnceASharedReadHoldEndsAndNotWithoutTheRule) {
  for (const bool rule : {false, true}) {
    RuleSwitch rule_switch(rule);
    // A new folder for each pass, since the pass without the rule leaves its workspace behind. The
    // hold is declared later and so ends before this folder's destructor runs.
    test::TempDir dir;
    const std::wstring workspace = dir / L"vlm-win-inst-test";
    ASSERT_TRUE(CreateDirectoryW(workspace.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((workspace + L"\\extracted").c_str(), nullptr));
    const std::wstring held = workspace + L"\\extracted\\entry.py";
    ASSERT_TRUE(test::WriteTestFile(held, "pass\n"));
    ASSERT_TRUE(test::WriteTestFile(workspace + L"\\veridod-release.tar.gz", "x"));
    // Reading is shared but deleting is not, so the file can be opened by others and still not
    // removed. The 1500 ms end well within the rule's bound.
    Hold hold(held, FILE_SHARE_READ, std::chrono::milliseconds(1500));
    ASSERT_TRUE(hold.holding());
    // The result must match the disk: true only when the workspace is really gone.
    EXPECT_EQ(RemoveWorkspace(workspace), rule);
    EXPECT_EQ(GetFileAttributesW(workspace.c_str()) == INVALID_FILE_ATTRIBUTES, rule);
  }
}

}  // namespace
}  // namespace vlm
