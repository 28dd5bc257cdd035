// Whole install runs observed through the recording window: the exact order
// of every progress message and log line, and the done message last. The
// program runs inside a live network bed; it builds a signed release with the
// fixture script and points the stand-in services at it.
#include "install/run_install.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "live_routes.h"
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

// Fixture for a whole run. Each test builds its expected list from Start() and ReleaseStages(),
// calls RunInstall on its own thread and then drains window_. The posts wait in that thread's
// queue until Drain dispatches them, so the list is compared only after the run has returned.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here or further down skips the test body, but TearDown still runs.
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ASSERT_NE(std::getenv("VLM_NETBED_DIR"), nullptr) << "run inside python3 -m netbed";
    local_ = GetKnownFolderPath(FOLDERID_LocalAppData);
    bin_ = local_ + L"\\Velmora-Veridod\\bin";
    bundled_python_ = local_ + L"\\Programs\\Velmora\\python\\python.exe";
    // The bridge program has to sit at exactly this path, because the last message of Start()
    // names it.
    ASSERT_TRUE(standins_.Install(
        test::kBridgeProgram, GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe",
        "ssh-keygen"));
    environment_.SetPath(L"");

    // The version passed to the script must stay equal to the one in ReleaseRoutes, whose metadata
    // answer offers 1.0.10.
    const std::wstring archive = fixtures_ / L"release.tar.gz";
    const test::BridgeReply made = test::RunOnHost(
        "python", {test::HostPathToWindows(VLM_SOURCE_DIR) + L"\\tests\\fixtures\\make_release.py",
                   L"--version", L"1.0.10", L"--out", archive});
    ASSERT_TRUE(made.ran && made.exit_code == 0) << made.stderr_bytes;
    // Setting routes is one step for the whole bed, so the two base setup routes and the three
    // release routes are gathered into one list of five first. The bed reads its body files on the
    // host, hence MapToHostPath.
    std::vector<std::string> routes =
        test::BaseSetupRoutes(test::BodyFile(test::PinnedBaseSetupHostPath()));
    for (const std::string& route :
         test::ReleaseRoutes(test::BodyFile(test::MapToHostPath(archive)),
                             test::BodyFile(test::MapToHostPath(archive + L".sig")))) {
      routes.push_back(route);
    }
    ASSERT_TRUE(test::SetLiveRoutes(routes));
  }
  // Empties the bed, so that no route of this test answers a request of the next one.
  void TearDown() override { test::SetLiveRoutes("[]"); }

  std::vector<PostedMessage> Start() const { return test::RunStartMessagesWithSystemSshKeygen(); }
  // The messages from locating Python to the end: 12 with Git present, 14 without, as the two
  // winget lines go between the PATH line and progress 100. It reads paths that SetUp fills in, so
  // it can't be used earlier.
  std::vector<PostedMessage> ReleaseStages(bool git_present) const {
    std::vector<PostedMessage> expected = {
        Progress(50, L"正在定位可信 Python 运行时..."),
        Log(L"✓ 已定位 Python 运行时：" + bundled_python_),
        Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."),
        Progress(70, L"正在下载已签名发行包..."),
        Progress(78, L"正在离线验证 Ed25519 SSHSIG 签名..."),
        Log(L"✓ Ed25519 SSHSIG 离线验签通过。"),
        Progress(85, L"正在安全解包并检查防回滚版本..."),
        Progress(92, L"正在执行原子安装与 AI Skill 接入..."),
        Log(L"✓ 已将 CLI 目录写入用户 PATH：" + bin_)};
    if (!git_present) {
      expected.push_back(
          Log(L"! 提示：尚未检测到 Git for Windows。派发代码任务前请在新终端运行："));
      expected.push_back(Log(L"    winget install --id Git.Git -e --source winget"));
    }
    expected.push_back(Progress(100, L"安装完成！"));
    expected.push_back(Log(
        L"==> Velmora-Veridod 安装成功！可打开新 PowerShell / CMD 运行 vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）检查环境。"));
    expected.push_back(InstallDone(true));
    return expected;
  }

  test::RecordingWindow window_;
  test::StandinSet standins_;
  test::ScopedPathAndDirectory environment_;
  test::TempDir fixtures_;
  std::wstring local_, bin_, bundled_python_;
};

TEST_F(PipelineTest, FreshMachineRunsEveryStageInOrder) {
  std::vector<PostedMessage> expected = Start();
  // Position 40 comes twice, once for the checksum and once for the setup program; only the text
  // tells them apart.
  for (const PostedMessage& m :
       {Progress(25, L"正在准备开源底座 Velmora v1.7.20..."),
        Log(L"==> 正在从 GitHub Releases 下载开源底座 Velmora v1.7.20..."),
        Progress(40, L"正在校验开源底座 SHA-256..."),
        Log(L"✓ 开源底座校验通过，正在静默安装（免管理员）..."),
        Progress(40, L"正在运行开源底座 Velmora v1.7.20 安装程序（静默安装）..."),
        Log(L"✓ 开源底座 Velmora 安装完成。")}) {
    expected.push_back(m);
  }
  // No Python was placed by this test, yet the bundled one is expected, so the base setup has to
  // bring it.
  for (const PostedMessage& m : ReleaseStages(false)) expected.push_back(m);
  RunInstall(InstallOptions{}, RunStart{TakeUserRunLock(), L"", false});
  EXPECT_EQ(test::WithoutDownloadProgress(window_.Drain()), expected);
  // The run must have removed its workspace by the time RunInstall returns.
  EXPECT_TRUE(test::ListNames(test::TempFolder(), L"vlm-win-inst-").empty());
}

TEST_F(PipelineTest, BasePresentAndGitPresentPostsOnlyTheMainPositions) {
  // With the base already there no setup program runs, so the test places the bundled Python
  // itself. Velmora.exe replaces the six base messages with one line, and git.exe drops the winget
  // hint.
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, bundled_python_, "python"));
  ASSERT_TRUE(standins_.WriteFile(local_ + L"\\Programs\\Velmora\\Velmora.exe", "MZ"));
  ASSERT_TRUE(standins_.WriteFile(L"C:\\Program Files\\Git\\cmd\\git.exe", ""));
  std::vector<PostedMessage> expected = Start();
  expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
  for (const PostedMessage& m : ReleaseStages(true)) expected.push_back(m);
  RunInstall(InstallOptions{}, RunStart{TakeUserRunLock(), L"", false});
  EXPECT_EQ(test::WithoutDownloadProgress(window_.Drain()), expected);
}

// The temporary folder the workspace would go in is a file.
TEST(RunInstall, NoWorkspaceEndsTheRunAtOnce) {
  test::RecordingWindow window;
  test::TempDir folder;
  ASSERT_TRUE(test::WriteTestFile(folder / L"a-file", ""));
  // The trailing backslash makes the path name a file as if it were a folder, so nothing can be
  // created beneath it. TMP and TEMP both get it, since Windows falls back from one to the other.
  const std::wstring not_a_folder = folder / L"a-file\\";
  test::ScopedVariable tmp(L"TMP", not_a_folder);
  test::ScopedVariable temp(L"TEMP", not_a_folder);
  RunInstall(InstallOptions{}, RunStart{TakeUserRunLock(), L"", false});
  // Not even progress 5 is posted: the workspace comes before the first stage.
  EXPECT_EQ(window.Drain(), (std::vector<PostedMessage>{
                                Log(L"× 安装中止：无法创建安全临时工作目录。"),
                                Progress(0, L"安装失败，请查看日志。"), InstallDone(false)}));
}

// Both answers of the elevation query: the warning, or no line at all.
TEST(ElevationWarning, OnlyAnElevatedProcessIsWarned) {
  test::RecordingWindow window;
  // The query is passed in, so both answers are tested however the test process itself runs.
  WarnWhenElevated([] { return true; });
  EXPECT_EQ(window.Drain(), std::vector<PostedMessage>{test::ElevationWarning()});
  WarnWhenElevated([] { return false; });
  EXPECT_EQ(window.Drain(), std::vector<PostedMessage>{});
}

}  // namespace
}  // namespace vlm
