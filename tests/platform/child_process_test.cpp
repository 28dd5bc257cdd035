/*
 * Runs real programs through the child runner and checks what comes back: exit code, captured
 * output, time-out, start error and the words built from them. The first argument given to the
 * helper program picks its behaviour, so a test chooses a mode, an overall time limit and a
 * shorter limit for draining the pipes, then compares the result and often the elapsed time. Tests
 * that kill processes also look for survivors by program name, so a leftover helper can fail a
 * later test. Two tests swap thread start or job creation through a seam to force those failures.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cwctype>
#include <string>

#include "platform/child_process_seam.h"
#include "platform/handles.h"
#include "platform/text_encoding.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

const wchar_t kHelperName[] = L"vlm_child_helper.exe";
// For children that should end by themselves: reaching this limit means something hung, so it can
// be long without slowing a passing run.
constexpr std::uint32_t kGenerousLimitMs = 60000;

std::wstring Helper() { return test::TestProgramPath(kHelperName); }

// An id that cannot be opened counts as ended. Otherwise the process gets up to 5 seconds, because
// a killed process may take a moment to go away.
bool ProcessEnded(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
}

TEST(RunChildProcess, ReportsExitCodes) {
  // The last code does not fit a signed 32-bit integer. The helper returns the same 32 bits as a
  // negative int, and the runner must hand them back unsigned.
  const std::uint32_t codes[] = {0, 3, 42, 4000000000u};
  for (std::uint32_t code : codes) {
    const ChildProcessResult result = RunChildProcess(Helper(), {L"exit", std::to_wstring(code)},
                                                      std::nullopt, kGenerousLimitMs, 3000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, code);
    EXPECT_EQ(result.start_error, 0u);
    // A real exit is worded by the caller.
    EXPECT_EQ(ChildFailureText(result, L"退出码 " + std::to_wstring(code)),
              L"退出码 " + std::to_wstring(code));
  }
}

TEST(RunChildProcess, KeepsOutputStreamsApart) {
  const ChildProcessResult result =
      RunChildProcess(Helper(), {L"streams"}, std::nullopt, kGenerousLimitMs, 3000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.stdout_bytes, "to stdout\n");
  EXPECT_EQ(result.stderr_bytes, "to stderr\n");
}

TEST(RunChildProcess, DeliversInputAndClosesIt) {
  // Larger than a pipe buffer and than one write piece; zero bytes included.
  std::string input;
  // Since 7 and 256 share no factor, the low byte runs through all 256 values before it repeats,
  // line ends and zero included, so any text translation on the way would show.
  for (int i = 0; i < 300000; ++i) input.push_back(static_cast<char>(i * 7));
  const ChildProcessResult echoed =
      RunChildProcess(Helper(), {L"echo"}, input, kGenerousLimitMs, 3000);
  ASSERT_TRUE(echoed.started);
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.exit_code, 0u);
  // Compared inside EXPECT_TRUE so that a failure prints a size and not 300000 raw bytes.
  EXPECT_TRUE(echoed.stdout_bytes == input) << "echoed " << echoed.stdout_bytes.size() << " bytes";

  // Absent or empty input: the child sees end-of-file at once.
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const ChildProcessResult result =
        RunChildProcess(Helper(), {L"echo"}, none, kGenerousLimitMs, 3000);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.stdout_bytes, "");
  }
}

TEST(RunChildProcess, ChildThatIgnoresItsInputDoesNotBlock) {
  // Far more than a pipe holds, and the child ends without reading, so the write can only finish
  // by failing once the reading end is gone.
  const std::string input(std::size_t{4} * 1024 * 1024, 'i');
  const ChildProcessResult result =
      RunChildProcess(Helper(), {L"exit", L"5"}, input, kGenerousLimitMs, 3000);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 5u);
}

TEST(RunChildProcess, CapsOutputWithoutBlockingTheWriter) {
  const ChildProcessResult result = RunChildProcess(
      Helper(), {L"flood", std::to_wstring(5 * 1024 * 1024)}, std::nullopt, kGenerousLimitMs, 3000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0u);  // it wrote all 5 MiB
  // The output must reach the cap but may pass it by up to 4096 bytes; an exact cut is not
  // required.
  EXPECT_GE(result.stdout_bytes.size(), kChildOutputCap);
  EXPECT_LE(result.stdout_bytes.size(), kChildOutputCap + 4096);
  bool prefix_intact = true;
  for (std::size_t i = 0; i < result.stdout_bytes.size(); ++i) {
    // The helper writes pieces of 65536 bytes that each start again at 'a', hence the inner
    // remainder. Byte 65535 is 'p' (65535 % 26 = 15) and byte 65536 is 'a', where a plain i % 26
    // would give 16, a 'q'.
    if (result.stdout_bytes[i] != static_cast<char>('a' + (i % 65536) % 26)) {
      prefix_intact = false;
      break;
    }
  }
  EXPECT_TRUE(prefix_intact);
}

TEST(RunChildProcess, KillsAChildAtTheTimeLimit) {
  const ChildProcessResult result =
      RunChildProcess(Helper(), {L"hang"}, std::string("unread"), 1500, 3000);
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  // A failed start reports exit code 1 as well, so only the flags tell the two apart.
  EXPECT_EQ(result.exit_code, 1u);
  // The wording takes its seconds from this field: 1500 reads as 1.5, while 3000 in the next test
  // reads as 3 without decimals.
  EXPECT_EQ(result.time_limit_ms, 1500u);
  // Not the exit code 1 of the kill: the time-out, with its limit.
  EXPECT_EQ(ChildFailureText(result, L"退出码 1"), L"运行超过 1.5 秒未结束，已被终止");
  EXPECT_TRUE(test::NoProcessLeft(kHelperName));
}

// What the child wrote before it was killed follows the time-out's words.
TEST(RunChildProcess, TimeOutWordsKeepTheOutputSoFar) {
  // The grandchild is gone after 100 ms; it is the helper itself that hangs into the 3-second
  // limit, after printing the process id.
  const ChildProcessResult result =
      RunChildProcess(Helper(), {L"grandchild-then-hang", L"100"}, std::nullopt, 3000, 3000);
  ASSERT_TRUE(result.timed_out);
  ASSERT_NE(result.stdout_bytes, "");  // the grandchild's process id
  EXPECT_EQ(ChildFailureText(result, L"退出码 1"),
            L"运行超过 3 秒未结束，已被终止；已收到的输出：" + Utf8ToWide(result.stdout_bytes));
}

TEST(RunChildProcess, DrainKillsAGrandchildHoldingThePipes) {
  struct Case {
    const wchar_t* mode;
    std::optional<std::string> input;
  };
  // The grandchild inherits all three pipes, or only the input pipe, into
  // which a large input is still being written.
  const Case cases[] = {
      {L"grandchild", std::nullopt},
      {L"grandchild", std::string(std::size_t{4} * 1024 * 1024, 'g')},
      {L"input-holder", std::string(std::size_t{4} * 1024 * 1024, 'h')},
  };
  for (const Case& c : cases) {
    // The helper ends at once while its grandchild sleeps 15 seconds holding a pipe. At least 400
    // ms shows that the drain limit was waited out, and less than 10 seconds that neither the time
    // limit nor the grandchild was.
    const ULONGLONG start = GetTickCount64();
    const ChildProcessResult result =
        RunChildProcess(Helper(), {c.mode, L"15000"}, c.input, 10000, 400);
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_TRUE(result.started) << c.mode;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_GE(elapsed, 400u) << "the pipes were not held";
    EXPECT_LT(elapsed, 10000u) << "waited for the grandchild";
    // The leading "0" turns empty output into 0 for the check below, where std::stoul would throw.
    // It does not change a real id, since the default base is 10.
    const DWORD grandchild = std::stoul("0" + result.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << result.stdout_bytes;
    EXPECT_TRUE(ProcessEnded(grandchild)) << c.mode;
  }
  EXPECT_TRUE(test::NoProcessLeft(kHelperName));
}

TEST(RunChildProcess, DrainKillsADetachedCommandInterpreterGrandchild) {
  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(system_dir) + L"\\cmd.exe";
  const ULONGLONG start = GetTickCount64();
  // The outer interpreter returns while the inner one runs ping for about 14 seconds. Only ping's
  // standard output goes to nul, so its other inherited handles still hold pipes.
  const ChildProcessResult result =
      RunChildProcess(cmd, {L"/c", L"start", L"/b", L"cmd", L"/c", L"ping -n 15 127.0.0.1 >nul"},
                      std::nullopt, 10000, 400);
  const ULONGLONG elapsed = GetTickCount64() - start;
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_GE(elapsed, 400u) << "the pipes were not held";
  EXPECT_LT(elapsed, 10000u) << "waited for the grandchild";
  EXPECT_TRUE(test::NoProcessLeft(L"ping.exe"));
}

// A program that never starts keeps the system's reason, in its words.
TEST(RunChildProcess, FailedStartKeepsTheWindowsError) {
  test::TempDir dir;
  const std::wstring not_a_program = dir / L"not-a-program.exe";
  // The file exists but has no executable header, so the system finds it and refuses it, unlike
  // the missing program in the other case.
  ASSERT_TRUE(test::WriteTestFile(not_a_program, "plain text, no program\r\n"));
  struct Case {
    std::wstring executable;
    DWORD error;
  };
  const Case cases[] = {
      {test::TestProgramPath(L"no_such_program.exe"), ERROR_FILE_NOT_FOUND},
      {not_a_program, ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.executable));
    const ChildProcessResult result =
        RunChildProcess(c.executable, {L"x"}, std::string("in"), kGenerousLimitMs, 3000);
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.start_error, c.error);
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_EQ(result.stderr_bytes, "");
    const std::wstring words = ChildFailureText(result, L"退出码 1");
    const std::wstring lead = L"无法启动，Windows 错误 " + std::to_wstring(c.error) + L"：";
    // Searching backwards from position 0 can match only at the start, so 0 means that the words
    // begin with the lead.
    EXPECT_EQ(words.rfind(lead, 0), 0u) << WideToUtf8(words);
    EXPECT_GT(words.size(), lead.size()) << "no system message";
  }
}

TEST(RunChildProcess, NulInTheExecutableOrAnArgumentStartsNothing) {
  test::TempDir dir;
  const std::wstring marker = dir / L"ran";
  // The strings with a NUL are built with explicit lengths, as the constructor without one would
  // stop at the NUL and the case would test nothing.
  struct Case {
    std::wstring executable;
    std::vector<std::wstring> arguments;
  };
  // Cut at the NUL, each of these would start the helper and let it create
  // the marker (or run it with its arguments gone).
  const Case cases[] = {
      {Helper(), {L"touch", marker, std::wstring(L"x\0y", 3)}},
      {Helper(), {L"touch", marker + std::wstring(L"\0.other", 7)}},
      {Helper(), {std::wstring(L"touch\0", 6), marker}},
      {Helper() + std::wstring(L"\0.exe", 5), {L"touch", marker}},
  };
  for (const Case& c : cases) {
    const ChildProcessResult result =
        RunChildProcess(c.executable, c.arguments, std::string("in"), kGenerousLimitMs, 3000);
    EXPECT_FALSE(result.started) << (&c - cases);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.start_error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_EQ(result.stderr_bytes, "");
    EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES) << (&c - cases);
  }
  // The same call without the NUL runs.
  const ChildProcessResult plain =
      RunChildProcess(Helper(), {L"touch", marker}, std::nullopt, kGenerousLimitMs, 3000);
  // The control for the loop above: the marker can be created at this path, so its absence there
  // means that the helper did not run.
  EXPECT_TRUE(plain.started);
  EXPECT_EQ(plain.exit_code, 0u);
  EXPECT_NE(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Starts the helper directly: inheriting every inheritable handle, or with
// a handle list naming only `listed`.
DWORD RunHelperDirectly(const std::wstring& arguments, HANDLE listed = nullptr) {
  std::wstring command = L"\"" + Helper() + L"\" " + arguments;
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  std::vector<unsigned char> storage;
  SIZE_T size = 0;
  // This first call is expected to fail; it only stores the number of bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (listed != nullptr) {
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return 1000;
    // The list keeps a pointer to the handle, not a copy, so `listed` has to outlive the list. As
    // a by-value parameter it does.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &listed,
                                   sizeof(listed), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return 1000;
    }
    startup.lpAttributeList = list;
  }
  PROCESS_INFORMATION info = {};
  const DWORD flags = CREATE_NO_WINDOW | (listed != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // Inheritance stays on even with a handle list: the list narrows what is inherited and does not
  // switch it on.
  const BOOL created = CreateProcessW(Helper().c_str(), &command[0], nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &startup.StartupInfo, &info);
  if (listed != nullptr) DeleteProcThreadAttributeList(list);
  // 1000 means that the helper could not be run. It differs from the 0 and 3 that set-event
  // returns, so callers can tell a failed probe from a failed signal.
  if (!created) return 1000;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, kGenerousLimitMs);
  DWORD code = 1000;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

TEST(RunChildProcess, ChildInheritsOnlyItsPipeEnds) {
  // An inheritable handle of the installer that has nothing to do with the child.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  ScopeExit close_event([event] { CloseHandle(event); });
  // An inherited handle has the same value in the child, so the number can be passed as text.
  const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(event));

  // The event is manual-reset, so looking at it does not clear it. It must be reset after the
  // first probe, or the later checks would see the old signal.
  const auto signalled = [event] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; };

  // The probe sees a handle that is inherited.
  ASSERT_EQ(RunHelperDirectly(L"set-event " + value), 0u);
  ASSERT_TRUE(signalled());
  ResetEvent(event);
  // Does the system honour a handle list that leaves the event out?
  HANDLE other = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(other, nullptr);
  ScopeExit close_other([other] { CloseHandle(other); });
  // Only a failed launch is ruled out here. The exit code may be 0 or 3, depending on whether the
  // list was honoured, and the event itself decides that next.
  ASSERT_NE(RunHelperDirectly(L"set-event " + value, other), 1000u);
  if (signalled() && test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not honour PROC_THREAD_ATTRIBUTE_HANDLE_LIST: a child given "
                    "a handle list inherited every inheritable handle";
  }
  ASSERT_FALSE(signalled()) << "the system ignored the handle list";

  const ChildProcessResult result =
      RunChildProcess(Helper(), {L"set-event", value}, std::nullopt, kGenerousLimitMs, 3000);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(signalled()) << "the child inherited an unrelated handle";
  EXPECT_EQ(result.exit_code, 3u) << "the handle value names an event in the child";
  // The three pipe ends still reach the child.
  const ChildProcessResult streams =
      RunChildProcess(Helper(), {L"streams"}, std::nullopt, kGenerousLimitMs, 3000);
  EXPECT_EQ(streams.stdout_bytes, "to stdout\n");
  EXPECT_EQ(streams.stderr_bytes, "to stderr\n");
}

std::atomic<int> g_threads_before_failure{0};

// The counter is read before it drops: set to 2, the calls see 2, 1 and 0, so two threads start
// and the third call fails. It ends below its starting value, so each round sets it anew.
HANDLE StartThreadsThenFail(LPTHREAD_START_ROUTINE entry, void* context) {
  if (g_threads_before_failure.fetch_sub(1) <= 0) return nullptr;
  return StartPipeThread(entry, context);
}

TEST(RunChildProcess, PipeThreadThatCannotStartEndsTheChild) {
  // Fails the first, second and third thread start in turn, so the runner must also clean up when
  // some pipe threads are already running.
  for (int started_threads = 0; started_threads < 3; ++started_threads) {
    g_threads_before_failure = started_threads;
    const ULONGLONG start = GetTickCount64();
    ChildProcessSeam seam;
    seam.start_thread = StartThreadsThenFail;
    const ChildProcessResult result = RunChildProcessWithSeam(
        Helper(), {L"hang"}, std::string("input"), kGenerousLimitMs, 3000, seam);
    EXPECT_FALSE(result.started) << started_threads;
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 1u);
    // The helper never ends by itself, so returning well before the 60-second limit shows that it
    // was killed.
    EXPECT_LT(GetTickCount64() - start, 30000u) << "waited for the time limit";
    EXPECT_TRUE(test::NoProcessLeft(kHelperName)) << started_threads;
  }
}

HANDLE NoJob() { return nullptr; }

TEST(RunChildProcess, WithoutAJobTheTimeLimitAndTheDrainBoundTheCall) {
  struct Case {
    const wchar_t* mode;
    std::optional<std::string> input;
    bool timed_out;
  };
  // The grandchild holds the pipes for far longer than the call may take;
  // without a job nothing can end it, so the pipes are given up.
  const Case cases[] = {
      {L"grandchild-then-hang", std::nullopt, true},
      {L"grandchild-then-hang", std::string(std::size_t{4} * 1024 * 1024, 'g'), true},
      {L"input-holder-then-hang", std::string(std::size_t{4} * 1024 * 1024, 'h'), true},
      {L"grandchild", std::nullopt, false},
      {L"input-holder", std::string(std::size_t{4} * 1024 * 1024, 'h'), false},
  };
  ChildProcessSeam seam;
  seam.make_job = NoJob;
  for (const Case& c : cases) {
    const ULONGLONG start = GetTickCount64();
    // Modes that hang reach the 2-second limit and report the kill's exit code 1; the others end
    // with 0 and leave only the 400 ms drain. The grandchild sleeps 60 seconds, so a call that
    // waited for it would break the 30-second bound.
    const ChildProcessResult result =
        RunChildProcessWithSeam(Helper(), {c.mode, L"60000"}, c.input, 2000, 400, seam);
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_TRUE(result.started) << c.mode;
    EXPECT_EQ(result.timed_out, c.timed_out) << c.mode;
    EXPECT_EQ(result.exit_code, c.timed_out ? 1u : 0u) << c.mode;
    EXPECT_LT(elapsed, 30000u) << c.mode << ": waited for the grandchild";
    const DWORD grandchild = std::stoul("0" + result.stdout_bytes);
    ASSERT_NE(grandchild, 0u) << c.mode << ": " << result.stdout_bytes;
    // Nothing ended it: this test does.
    HANDLE left = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, grandchild);
    ASSERT_NE(left, nullptr) << c.mode;
    TerminateProcess(left, 1);
    // Termination finishes after the call returns, so without this wait the search by name below
    // could still find the grandchild.
    WaitForSingleObject(left, 5000);
    CloseHandle(left);
  }
  EXPECT_TRUE(test::NoProcessLeft(kHelperName));
}

// The child's C runtime parses the command line the runner built.
TEST(QuoteWindowsArgument, ChildRuntimeParsesArgumentsBack) {
  const std::wstring arguments[] = {
      L"plain",
      L"with space",
      L"tab\there",
      L"line\nfeed",
      L"say \"hi\"",
      L"\"",
      L"\\",
      L" ",
      L"",
      L"back\\\"quote",
      L"two\\\\\"quotes\\\\\"",
      L"C:\\Program Files\\",
      L"trailing run\\\\\\",
      L"\\\\server\\share dir\\",
      L"",
      L"中文 路径 \u00e9\U0001F600",
      L"mixed \\\" \t \\\\ end\\",
  };
  std::vector<std::wstring> command{L"args"};
  // Mirrors the helper's report, which leaves out the mode word. The zero byte after each argument
  // makes empty ones visible and shows when two were joined or one was split.
  std::string expected;
  for (const std::wstring& argument : arguments) {
    command.push_back(argument);
    expected += WideToUtf8(argument);
    expected.push_back('\0');
  }
  const ChildProcessResult result =
      RunChildProcess(Helper(), command, std::nullopt, kGenerousLimitMs, 3000);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.stdout_bytes, expected);
}

}  // namespace
}  // namespace vlm
