// The extraction and core installer stages called on their own, with a
// misbehaving program in place of the trusted Python: the order in which the
// two output streams are joined, the time limits (through the stages' limit
// parameter, so a test takes seconds), and the refusals a real extractor
// cannot produce. The release archive is real and signed, and the host's real
// ssh-keygen verifies it behind the bridge.
#include "install/release_stages.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install/run_install.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/text_encoding.h"
#include "recording_window.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::Log;
using test::PostedMessage;
using test::Progress;

// Long enough for a stand-in to start under a loaded Wine and write its two
// texts; far below the stages' own 120 s.
constexpr std::uint32_t kShortLimitMs = 5000;
// A stage that ignored the short limit would run into its own 120 s one.
constexpr ULONGLONG kWellBelowTheRealLimitMs = 100000;

const PostedMessage kVerifying = Progress(78, L"正在离线验证 Ed25519 SSHSIG 签名...");
const PostedMessage kVerified = Log(L"✓ Ed25519 SSHSIG 离线验签通过。");
const PostedMessage kExtracting = Progress(85, L"正在安全解包并检查防回滚版本...");
const PostedMessage kInstalling = Progress(92, L"正在执行原子安装与 AI Skill 接入...");

class ReleaseStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ssh_keygen_ = tools_ / L"ssh-keygen.exe";
    ASSERT_TRUE(standins_.Install(test::kBridgeProgram, ssh_keygen_, "ssh-keygen"));
    archive_ = workspace_ / L"veridod-release.tar.gz";
    const test::BridgeReply made = test::RunOnHost(
        "python", {test::HostPathToWindows(VLM_SOURCE_DIR) + L"\\tests\\fixtures\\make_release.py",
                   L"--version", L"1.0.10", L"--out", archive_});
    ASSERT_TRUE(made.ran && made.exit_code == 0) << made.stderr_bytes;
  }

  // A state at the extraction stage, with `program` (a stand-in of testbin)
  // as the trusted Python.
  // `step`: the stage's step in the run's table, whose band it posts.
  InstallRunState StageState(const std::wstring& program, RunStep step) {
    const std::wstring python = tools_ / program;
    EXPECT_TRUE(standins_.Install(program, python));
    InstallRunState state;
    state.workspace = workspace_.path();
    state.ssh_keygen_path = ssh_keygen_;
    state.python_path = python;
    state.release_archive = archive_;
    state.release_signature = archive_ + L".sig";
    state.install_root = tools_ / L"Velmora-Veridod";
    state.bin_directory = state.install_root + L"\\bin";
    state.entry_point = "C:\\release\\installer\\entry.py";
    state.band = StepProgressBand(step);
    return state;
  }

  test::RecordingWindow window_;
  test::StandinSet standins_;
  test::TempDir tools_;
  test::TempDir workspace_;
  std::wstring ssh_keygen_;
  std::wstring archive_;
};

TEST_F(ReleaseStagesTest, FailuresJoinStandardErrorThenStandardOutput) {
  using Stage = void (*)(InstallRunState&, std::uint32_t);
  const std::vector<PostedMessage> extraction = {kVerifying, kVerified, kExtracting};
  // A failed core installer is followed by what is installed now: here nothing.
  const std::vector<PostedMessage> installation = {
      kInstalling, Log(L"! 安装内核失败后，本机仍没有已安装的版本。")};
  struct Case {
    const char* name;
    Stage stage;
    const wchar_t* program;
    std::uint32_t time_limit_ms;
    std::wstring error;
    const std::vector<PostedMessage>& posted;
  };
  const Case cases[] = {
      // The stand-in writes standard output first.
      {"extractor exits 1", RunVerifyAndExtractStage, test::kTwoStreamsProgram, 120000,
       L"安全解包失败：stderr textstdout text", extraction},
      // Killed at the limit: said so, and what it wrote before is kept.
      {"extractor past the time limit", RunVerifyAndExtractStage, test::kTwoStreamsHangProgram,
       kShortLimitMs,
       L"安全解包失败：运行超过 5 秒未结束，已被终止；已收到的输出：stderr textstdout text",
       extraction},
      // Success without an answer.
      {"extractor exits 0 and prints nothing", RunVerifyAndExtractStage, test::kExitZeroProgram,
       120000, L"解包结果未返回 entry_py 路径。", extraction},
      {"core installer exits 1", RunCoreInstallerStage, test::kTwoStreamsProgram, 120000,
       L"安装内核执行失败：stderr textstdout text", installation},
      {"core installer past the time limit", RunCoreInstallerStage, test::kTwoStreamsHangProgram,
       kShortLimitMs,
       L"安装内核执行失败：运行超过 5 秒未结束，已被终止；已收到的输出：stderr textstdout text",
       installation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRunState state = StageState(
        c.program, c.stage == RunVerifyAndExtractStage ? StepVerifyAndExtract : StepCoreInstaller);
    const ULONGLONG started = GetTickCount64();
    c.stage(state, c.time_limit_ms);
    EXPECT_LT(GetTickCount64() - started, kWellBelowTheRealLimitMs);
    EXPECT_EQ(state.error_message, c.error);
    EXPECT_FALSE(state.succeeded);
    EXPECT_EQ(state.entry_point, "C:\\release\\installer\\entry.py");  // not replaced
    EXPECT_EQ(window_.Drain(), c.posted);
    EXPECT_EQ(test::RunCount(state.python_path), 1);
    EXPECT_TRUE(test::NoProcessLeft(c.program));
  }
}

// The trusted Python's file is no program (gone, or replaced, after it was
// chosen): the stages say it could not be started, not an empty failure.
TEST_F(ReleaseStagesTest, APythonThatCannotStartIsNamedWithTheWindowsError) {
  using Stage = void (*)(InstallRunState&, std::uint32_t);
  struct Case {
    Stage stage;
    std::wstring lead;
  };
  const Case cases[] = {
      {RunVerifyAndExtractStage, L"安全解包失败：无法启动，Windows 错误 193："},
      {RunCoreInstallerStage, L"安装内核执行失败：无法启动，Windows 错误 193："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.lead));
    InstallRunState state =
        StageState(test::kExitZeroProgram,
                   c.stage == RunVerifyAndExtractStage ? StepVerifyAndExtract : StepCoreInstaller);
    ASSERT_TRUE(test::WriteTestFile(state.python_path, "not a program\r\n"));
    c.stage(state, 120000);
    EXPECT_EQ(state.error_message.rfind(c.lead, 0), 0u) << WideToUtf8(state.error_message);
    EXPECT_GT(state.error_message.size(), c.lead.size()) << "no system message";
    EXPECT_FALSE(state.succeeded);
    window_.Drain();
  }
}

// The script's place in the workspace is taken by a folder: it cannot be
// written, and no Python runs.
TEST_F(ReleaseStagesTest, AnExtractorThatCannotBeWrittenRunsNothing) {
  InstallRunState state = StageState(test::kExitZeroProgram, StepVerifyAndExtract);
  ASSERT_TRUE(CreateDirectoryW((workspace_ / L"safe_extract.py").c_str(), nullptr));
  RunVerifyAndExtractStage(state, 120000);
  EXPECT_EQ(state.error_message, L"无法释放内置 safe_extract.py。");
  EXPECT_EQ(window_.Drain(), (std::vector<PostedMessage>{kVerifying, kVerified, kExtracting}));
  EXPECT_EQ(test::RunCount(state.python_path), 0);
}

// A core installer that succeeds, with a user PATH value that cannot be
// updated (REG_MULTI_SZ): the run succeeds, and instead of the PATH line the
// stage asks the user to add the folder by hand.
TEST_F(ReleaseStagesTest, AnOddUserPathValueIsReportedInsteadOfTheSuccessLine) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const wchar_t multi[] = L"C:\\A\0C:\\B\0";
  RegSetValueExW(key, L"Path", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                 sizeof(multi));
  RegCloseKey(key);
  InstallRunState state = StageState(test::kExitZeroProgram, StepCoreInstaller);
  RunCoreInstallerStage(state, 120000);
  EXPECT_TRUE(state.succeeded);
  const std::vector<PostedMessage> messages = window_.Drain();
  const auto has = [&](const PostedMessage& m) {
    return std::find(messages.begin(), messages.end(), m) != messages.end();
  };
  EXPECT_TRUE(has(Log(kUserPathHintPrefix + state.bin_directory)));
  EXPECT_FALSE(has(Log(L"✓ 已将 CLI 目录写入用户 PATH：" + state.bin_directory)));
}

// The same with an Environment key this user may only read: the PATH could
// not be written, which is said with the Windows error; the value is not
// blamed.
TEST_F(ReleaseStagesTest, AUserPathThatCannotBeWrittenIsReportedWithTheWindowsError) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                            READ_CONTROL | WRITE_DAC, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const UniqueRegKey owned(key);
  const UniqueLocalMem read_only =
      SecurityDescriptorFromSddl(L"D:P(A;OICI;KR;;;" + GetCurrentUserSidString() + L")");
  ASSERT_TRUE(read_only);
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, read_only.get()), ERROR_SUCCESS);
  InstallRunState state = StageState(test::kExitZeroProgram, StepCoreInstaller);
  RunCoreInstallerStage(state, 120000);
  const UniqueLocalMem writable =
      SecurityDescriptorFromSddl(L"D:P(A;OICI;KA;;;" + GetCurrentUserSidString() + L")");
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, writable.get()), ERROR_SUCCESS);
  EXPECT_TRUE(state.succeeded);
  const std::vector<PostedMessage> messages = window_.Drain();
  const std::wstring lead = L"! 提示：无法写入用户 PATH（Windows 错误 5：";
  const auto path_line =
      std::find_if(messages.begin(), messages.end(),
                   [&](const PostedMessage& m) { return m.text.rfind(lead, 0) == 0; });
  ASSERT_NE(path_line, messages.end());
  EXPECT_EQ(path_line->text.substr(path_line->text.size() - state.bin_directory.size()),
            state.bin_directory);
  EXPECT_EQ(
      std::find(messages.begin(), messages.end(), Log(kUserPathHintPrefix + state.bin_directory)),
      messages.end());
}

}  // namespace
}  // namespace vlm
