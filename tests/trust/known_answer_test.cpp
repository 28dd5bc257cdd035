#include "trust/known_answer_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <string>

#include "standin_support.h"
#include "support/wine_test_support.h"
#include "trust/ssh_conventions.h"

namespace vlm {
namespace {

using test::RunArguments;
using test::RunCount;

class KnownAnswerTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so without the bridge there is one
  // clear message.
  void SetUp() override { ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py"; }

  // Workspaces the known-answer test may leave behind.
  static std::vector<std::wstring> KatWorkspaces() {
    // The temporary folder is shared, so the checks for an empty list presume that no other
    // process is running the same self-test at that moment.
    return test::ListNames(test::TempFolder(), L"vlm-kat-");
  }

  test::TempDir dir_;
  test::StandinSet standins_;
};

TEST_F(KnownAnswerTest, RealSshKeygenPassesBothRunsInFreshWorkspaces) {
  const std::wstring tool = dir_ / L"ssh-keygen.exe";
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, tool, "ssh-keygen"));

  std::wstring unfinished;
  EXPECT_TRUE(SshKeygenKnownAnswerTest(tool, unfinished));
  EXPECT_TRUE(KatWorkspaces().empty());
  EXPECT_TRUE(SshKeygenKnownAnswerTest(tool, unfinished));
  EXPECT_TRUE(KatWorkspaces().empty());
  EXPECT_EQ(unfinished, L"");

  const auto runs = RunArguments(tool);
  ASSERT_EQ(runs.size(), 4u);  // positive and negative run, twice
  const std::string temp = test::Utf8(test::TempFolder()) + "\\vlm-kat-";
  for (const auto& run : runs) {
    // Has to be fatal, since the lines below index up to run[9].
    ASSERT_EQ(run.size(), 10u);
    EXPECT_EQ(run[0], "-Y");
    EXPECT_EQ(run[1], "verify");
    EXPECT_EQ(run[2], "-f");
    // rfind with position 0 matches at the start only, so this asks whether the path begins with
    // the prefix.
    EXPECT_EQ(run[3].rfind(temp, 0), 0u) << run[3];
    // "\allowed" is 8 characters long. Cutting them off leaves the workspace, and the signature
    // must lie in that same folder.
    EXPECT_EQ(run[3].substr(run[3].size() - 8), "\\allowed");
    EXPECT_EQ(run[4], "-I");
    EXPECT_EQ(run[5], "selftest");
    EXPECT_EQ(run[6], "-n");
    EXPECT_EQ(run[7], "vlm-selftest-v1");
    EXPECT_EQ(run[8], "-s");
    EXPECT_EQ(run[9], run[3].substr(0, run[3].size() - 8) + "\\probe.sig");
  }
  // Both runs of one test share its workspace; the next test has another.
  EXPECT_EQ(runs[0][3], runs[1][3]);
  EXPECT_EQ(runs[2][3], runs[3][3]);
  EXPECT_NE(runs[0][3], runs[2][3]);
}

TEST_F(KnownAnswerTest, MisbehavingProgramsFailAtTheirRun) {
  struct Case {
    const wchar_t* program;
    int expected_runs;          // 2: failed at the negative run; 1: at the positive run
    const wchar_t* unfinished;  // a real exit is a verdict and needs no words
  };
  // A program that exits with 0 for everything passes the positive run and is found out at the
  // negative one, hence two runs. Exit code 1 already fails the positive run, so the second is not
  // started.
  const Case cases[] = {
      {test::kExitZeroProgram, 2, L""},
      {test::kExitOneProgram, 1, L""},
      {test::kHangProgram, 1, L"运行超过 15 秒未结束，已被终止"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Utf8(c.program));
    const std::wstring tool = dir_ / (std::wstring(c.program) + L"-ssh-keygen.exe");
    ASSERT_TRUE(standins_.Install(c.program, tool));
    const auto started = std::chrono::steady_clock::now();
    std::wstring unfinished;
    EXPECT_FALSE(SshKeygenKnownAnswerTest(tool, unfinished));
    EXPECT_EQ(unfinished, c.unfinished);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(RunCount(tool), c.expected_runs);
    EXPECT_TRUE(KatWorkspaces().empty());
    // Compares addresses, not text; this works because the row was filled from the same constant.
    if (c.program == test::kHangProgram) {
      // The cast drops fractions, so 14.9 seconds count as 14; the bound leaves that much room
      // below the 15 second limit.
      EXPECT_GE(seconds, 14);  // killed at its limit, not sooner
      EXPECT_LT(seconds, 60);
    }
  }
}

// Never started: a missing file, and a file that is no program at all.
TEST_F(KnownAnswerTest, ProgramThatCannotStartFailsSayingWhyAndLeavesNoWorkspace) {
  const std::wstring not_a_program = dir_ / L"ssh-keygen.exe";
  ASSERT_TRUE(test::WriteTestFile(not_a_program, "not a program\n"));
  struct Case {
    std::wstring program;
    const wchar_t* words;
  };
  const Case cases[] = {
      {dir_ / L"absent\\ssh-keygen.exe", L"无法启动，Windows 错误 "},
      {not_a_program, L"无法启动，Windows 错误 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Utf8(c.program));
    std::wstring unfinished;
    EXPECT_FALSE(SshKeygenKnownAnswerTest(c.program, unfinished));
    EXPECT_EQ(unfinished.rfind(c.words, 0), 0u) << test::Utf8(unfinished);
    // The number itself depends on the system, so only its presence after the lead is checked.
    EXPECT_GT(unfinished.size(), std::wcslen(c.words)) << "no error code";
    EXPECT_TRUE(KatWorkspaces().empty());
  }
}

// Uses no fixture and so runs without the bridge. The lengths catch a character lost or added when
// the constants are edited.
TEST(KnownAnswerVector, HasTheFixedForm) {
  ASSERT_EQ(kKnownAnswerPublicKey.size(), 80u);
  EXPECT_EQ(kKnownAnswerPublicKey.substr(0, 12), "ssh-ed25519 ");
  ASSERT_EQ(kKnownAnswerSignature.size(), 310u);
  EXPECT_EQ(FormatAllowedSignersLine("selftest", "vlm-selftest-v1", kKnownAnswerPublicKey),
            "selftest namespaces=\"vlm-selftest-v1\" " + std::string(kKnownAnswerPublicKey) + "\n");
}

}  // namespace
}  // namespace vlm
