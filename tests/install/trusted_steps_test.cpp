#include "install/trusted_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "install/installed_state.h"
#include "install/run_install.h"
#include "platform/file_helpers.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "recording_window.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::InstallDone;
using test::Log;
using test::PostedMessage;
using test::Progress;

const std::wstring kNoSshKeygen =
    L"未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。";
const std::wstring kNoPython =
    L"未找到可用 Python 3.9+（请先安装 Velmora 底座以复用其内置 Python 3.12）。";
// The network bed answers the metadata request with its 404 for no route, so
// runs that get past the trusted steps end at the metadata stage.
const std::wstring kMetadataRefused = L"发布服务拒绝了请求（HTTP 404）：no route";

class TrustedStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    local_ = GetKnownFolderPath(FOLDERID_LocalAppData);
    ASSERT_FALSE(local_.empty());
    install_root_ = local_ + L"\\Velmora-Veridod";
    bundled_python_ = local_ + L"\\Programs\\Velmora\\python\\python.exe";
    system_ssh_ = GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe";
    environment_.SetPath(L"");
  }

  // The base product counts as present, so its stage only logs.
  void InstallBaseProgram() {
    ASSERT_TRUE(standins_.WriteFile(local_ + L"\\Programs\\Velmora\\Velmora.exe", "MZ"));
  }

  void InstallTools(bool ssh_keygen, bool python) {
    if (ssh_keygen) {
      ASSERT_TRUE(standins_.Install(test::kBridgeProgram, system_ssh_, "ssh-keygen"));
    }
    if (python) {
      ASSERT_TRUE(standins_.Install(test::kBridgeProgram, bundled_python_, "python"));
    }
  }
  void WritePointer(const std::string& content) {
    ASSERT_TRUE(standins_.MakeDirectory(install_root_));
    ASSERT_TRUE(standins_.WriteFile(install_root_ + L"\\current-release.txt", content));
  }
  void WriteIntactRelease(const std::string& version) {
    WritePointer("v" + version + "\n");
    ASSERT_TRUE(standins_.WriteFile(install_root_ + L"\\releases\\v" +
                                        std::wstring(version.begin(), version.end()) +
                                        L"\\release.json",
                                    "{\"version\": \"" + version + "\"}\n"));
  }

  std::vector<PostedMessage> Run(bool repair) {
    InstallOptions options;
    options.repair = repair;
    RunInstall(options, RunStart{TakeUserRunLock(), L"", false});
    return window_.Drain();
  }

  std::vector<PostedMessage> Start() const { return test::RunStartMessages(); }
  static void AppendFailure(std::vector<PostedMessage>& expected, const std::wstring& message) {
    expected.push_back(Log(L"× 安装中止：" + message));
    expected.push_back(Progress(0, L"安装失败，请查看日志。"));
    expected.push_back(InstallDone(false));
  }
  PostedMessage SshKeygenLine() const {
    return Log(L"✓ 可信 ssh-keygen 已通过正负双向量自检：" + system_ssh_);
  }
  void ExpectNoWorkspaceLeft() {
    EXPECT_TRUE(test::ListNames(test::TempFolder(), L"vlm-win-inst-").empty());
    EXPECT_TRUE(test::ListNames(test::TempFolder(), L"vlm-kat-").empty());
  }

  test::RecordingWindow window_;
  test::TempDir dir_;
  test::StandinSet standins_;
  test::ScopedPathAndDirectory environment_;
  std::wstring local_;
  std::wstring install_root_;
  std::wstring bundled_python_;
  std::wstring system_ssh_;
};

TEST_F(TrustedStepsTest, WithoutAPassingSshKeygenTheRunEndsAtStep5) {
  ASSERT_TRUE(standins_.Install(test::kExitZeroProgram, system_ssh_));
  std::vector<PostedMessage> expected = Start();
  AppendFailure(expected, kNoSshKeygen);
  EXPECT_EQ(Run(false), expected);
  ExpectNoWorkspaceLeft();
}

// A trusted place that holds no program (a file broken or replaced): the run
// still ends with the step's own text, after a line that says the check could
// not even start, and why.
TEST_F(TrustedStepsTest, ACheckProgramThatCannotStartIsNamedBeforeTheStepFails) {
  struct Case {
    bool ssh_keygen_is_text;
    std::wstring check;
    std::wstring failure;
  };
  const Case cases[] = {
      {true, L"! ssh-keygen 自检未能完成（", kNoSshKeygen},
      {false, L"! Python 版本探测未能完成（", kNoPython},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.check));
    InstallTools(!c.ssh_keygen_is_text, false);
    InstallBaseProgram();
    const std::wstring text_file = c.ssh_keygen_is_text ? system_ssh_ : bundled_python_;
    ASSERT_TRUE(standins_.WriteFile(text_file, "not a program\r\n"));
    const std::vector<PostedMessage> messages = Run(false);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[messages.size() - 3], Log(L"× 安装中止：" + c.failure));
    const std::wstring lead = c.check + text_file + L"）：无法启动，Windows 错误 193：";
    const PostedMessage& line = messages[messages.size() - 4];
    EXPECT_EQ(line.text.rfind(lead, 0), 0u) << WideToUtf8(line.text);
    EXPECT_GT(line.text.size(), lead.size()) << "no system message";
    ExpectNoWorkspaceLeft();
  }
}

// A stop while the known-answer test's ssh-keygen runs (a stand-in that never
// ends, killed at its 15 s limit otherwise): the run kills it at once and
// ends with one failure line, its workspaces gone.
TEST_F(TrustedStepsTest, AStopEndsTheRunAtOnceWithOneLine) {
  ASSERT_TRUE(standins_.Install(test::kHangProgram, system_ssh_));
  std::thread stopper([] {
    while (test::CountProcesses(L"ssh-keygen.exe") == 0) Sleep(20);
    EXPECT_EQ(RequestRunStop(), StopAnswer::kTaken);
  });
  const ULONGLONG start = GetTickCount64();
  const std::vector<PostedMessage> messages = Run(false);
  const ULONGLONG elapsed = GetTickCount64() - start;
  stopper.join();
  std::vector<PostedMessage> expected = Start();
  AppendFailure(expected, L"用户已停止本次安装；已完成的步骤保持不变，未完成的步骤未做任何更改。");
  expected.back() = test::InstallStopped();
  EXPECT_EQ(messages, expected);
  EXPECT_LT(elapsed, 10000u) << "the check program ran to its time limit";
  EXPECT_TRUE(test::NoProcessLeft(L"ssh-keygen.exe"));
  ExpectNoWorkspaceLeft();
  EXPECT_EQ(RequestRunStop(), StopAnswer::kNoRun) << "the run ended; nothing is left to stop";
}

TEST_F(TrustedStepsTest, TrustedToolsAreLoggedWithTheirPaths) {
  InstallTools(true, true);
  InstallBaseProgram();
  std::vector<PostedMessage> expected = Start();
  expected.push_back(SshKeygenLine());
  expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
  expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
  expected.push_back(Log(L"✓ 已定位 Python 运行时：" + bundled_python_));
  expected.push_back(Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."));
  AppendFailure(expected, kMetadataRefused);
  EXPECT_EQ(Run(false), expected);
  ExpectNoWorkspaceLeft();
}

TEST_F(TrustedStepsTest, WithoutAPassingPythonTheRunEndsAtStep9) {
  InstallTools(true, false);
  InstallBaseProgram();
  ASSERT_TRUE(standins_.Install(test::kPython38Program, bundled_python_));
  std::vector<PostedMessage> expected = Start();
  expected.push_back(SshKeygenLine());
  expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
  expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
  AppendFailure(expected, kNoPython);
  EXPECT_EQ(Run(false), expected);
}

TEST_F(TrustedStepsTest, CorruptInstallationWithoutRepairEndsBeforeAnyDownload) {
  InstallTools(true, true);
  WritePointer("garbage\n");
  std::vector<PostedMessage> expected = Start();
  expected.push_back(SshKeygenLine());
  AppendFailure(
      expected,
      L"检测到已有安装指针损坏（pointer_invalid）[corrupt_installed_release]。请重新点击安装并在弹窗中确认「修复损坏安装」。");
  EXPECT_EQ(Run(false), expected);
  EXPECT_EQ(test::RunCount(bundled_python_), 0);
}

TEST_F(TrustedStepsTest, ConfirmedRepairOfACorruptInstallationGoesOn) {
  InstallTools(true, true);
  InstallBaseProgram();
  WritePointer("v1.0.10\n");  // no releases folder: "release_missing"
  std::vector<PostedMessage> expected = Start();
  expected.push_back(SshKeygenLine());
  expected.push_back(
      Log(L"! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v1.0.9）。"));
  expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
  expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
  expected.push_back(Log(L"✓ 已定位 Python 运行时：" + bundled_python_));
  expected.push_back(Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."));
  AppendFailure(expected, kMetadataRefused);
  EXPECT_EQ(Run(true), expected);
}

TEST_F(TrustedStepsTest, InstalledStateStepSettlesTheRepairQuestion) {
  struct Case {
    const char* pointer;  // nullptr: nothing installed; "intact": v1.0.10 consistent
    bool repair;
    std::wstring error;
    std::vector<std::wstring> lines;
    bool allow_downgrade;
  };
  const Case cases[] = {
      {nullptr, false, L"", {}, false},
      {nullptr, true, L"", {}, false},
      {"intact", false, L"", {}, false},
      {"intact", true, L"", {L"! 现有安装 v1.0.10 完好，已忽略修复降级标志。"}, false},
      {"v1.0.10\xEF\xBB\xBF",
       false,
       L"检测到已有安装指针损坏（pointer_invalid）[corrupt_installed_release]。请重新点击安装并在弹窗中确认「修复损坏安装」。",
       {},
       false},
      {"v1.0.10\n",
       true,
       L"",
       {L"! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v1.0.9）。"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pointer ? c.pointer : "(none)") + (c.repair ? " repair" : ""));
    test::StandinSet install;
    if (c.pointer != nullptr) {
      ASSERT_TRUE(install.MakeDirectory(install_root_));
      const bool intact = std::string(c.pointer) == "intact";
      ASSERT_TRUE(install.WriteFile(install_root_ + L"\\current-release.txt",
                                    intact ? "v1.0.10\n" : c.pointer));
      if (intact) {
        ASSERT_TRUE(install.WriteFile(install_root_ + L"\\releases\\v1.0.10\\release.json",
                                      "{\"version\": \"1.0.10\"}"));
      }
    }
    InstallRunState state;
    state.install_root = install_root_;
    state.options.repair = c.repair;
    StepInstalledStateAndRepair(state);
    EXPECT_EQ(state.error_message, c.error);
    EXPECT_EQ(state.allow_downgrade, c.allow_downgrade);
    std::vector<PostedMessage> expected;
    for (const std::wstring& line : c.lines) expected.push_back(Log(line));
    EXPECT_EQ(window_.Drain(), expected);
  }
}

}  // namespace
}  // namespace vlm
