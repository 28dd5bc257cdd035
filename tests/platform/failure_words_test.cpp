/*
 * Compares the text built for Windows errors, durations and ended child processes with the exact
 * expected strings. Tables of cases run through test::ExpectWordsOfEachCase, while durations are
 * compared directly. The child results are filled in by hand, so no process is started.
 */
#include "platform/failure_words.h"

#include <gtest/gtest.h>

#include "support/words_cases.h"

namespace vlm {
namespace {

TEST(WindowsErrorWords, TrimsTheSystemMessagesEnd) {
  struct Case {
    std::uint32_t code;
    const wchar_t* message;
    const wchar_t* words;
  };
  // A message that is empty once its end is trimmed leaves no colon behind: code 87 with only a
  // line break reads like code 12345 with no message.
  const Case cases[] = {
      {2, L"The system cannot find the file specified.\r\n",
       L"Windows 错误 2：The system cannot find the file specified"},
      {5, L"拒绝访问。\r\n", L"Windows 错误 5：拒绝访问"},
      {193, L"%1 is not a valid Win32 application. ",
       L"Windows 错误 193：%1 is not a valid Win32 application"},
      {12345, L"", L"Windows 错误 12345"},
      {87, L"\r\n", L"Windows 错误 87"},
  };
  test::ExpectWordsOfEachCase(cases,
                              [](const Case& c) { return WindowsErrorWords(c.code, c.message); });
}

TEST(SecondsWords, WholeAndPartSeconds) {
  // Milliseconds become seconds without trailing zeros: 250 gives 0.25, while 15001 keeps all
  // three decimals.
  EXPECT_EQ(SecondsWords(300000), L"300");
  EXPECT_EQ(SecondsWords(1500), L"1.5");
  EXPECT_EQ(SecondsWords(250), L"0.25");
  EXPECT_EQ(SecondsWords(15001), L"15.001");
}

// A real exit, a time-out (with and without output), a failed start and a
// stop, as the runner leaves them.
TEST(ChildFailureWords, NamesHowTheChildEnded) {
  ChildProcessResult exited;
  exited.started = true;
  exited.exit_code = 2;
  ChildProcessResult timed_out = exited;
  timed_out.timed_out = true;
  timed_out.time_limit_ms = 120000;
  timed_out.exit_code = 1;
  ChildProcessResult never_started;
  never_started.start_error = 2;
  // Copied from exited, so started and exit code 2 are set too; the stop must still win over the
  // exit code.
  ChildProcessResult stopped = exited;
  stopped.stopped = true;
  struct Case {
    const ChildProcessResult& run;
    const wchar_t* output;
    const wchar_t* words;
  };
  const Case cases[] = {
      {exited, L"partial", L"退出码 2"},
      {timed_out, L"", L"运行超过 120 秒未结束，已被终止"},
      {timed_out, L"partial", L"运行超过 120 秒未结束，已被终止；已收到的输出：partial"},
      {never_started, L"", L"无法启动，Windows 错误 2：no such file"},
      {stopped, L"", L"已随安装停止而终止"},
  };
  test::ExpectWordsOfEachCase(cases, [](const Case& c) {
    return ChildFailureWords(c.run, L"退出码 2", c.output, L"no such file.");
  });
}

}  // namespace
}  // namespace vlm
