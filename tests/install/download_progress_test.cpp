// The progress of the two long downloads as the install run posts it, through
// a recording stand-in for the wizard window: the real run, the host's real
// ssh-keygen and CPython behind the bridge, and a network bed that serves the
// downloads slowly.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base_setup_pin.h"
#include "build_constants.h"
#include "install/download_progress_rules.h"
#include "install/run_install.h"
#include "live_routes.h"
#include "net/wait_limits.h"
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

const std::wstring kPreparingBase = L"正在准备开源底座 Velmora v1.7.20...";
const std::wstring kDownloadingBase = L"==> 正在从 GitHub Releases 下载开源底座 Velmora v1.7.20...";
const std::wstring kDownloadingRelease = L"正在下载已签名发行包...";
const std::wstring kVerifyingRelease = L"正在离线验证 Ed25519 SSHSIG 签名...";

// Pauses between the pieces of a slow body: longer than the update interval,
// so every download below posts intermediate progress whatever the speed.
constexpr int kPieceDelayMs = static_cast<int>(kDownloadProgressIntervalMs) + 100;

std::string Paced(std::uint64_t piece_bytes) {
  return "\"chunk_bytes\": " + std::to_string(piece_bytes) +
         ", \"chunk_delay_ms\": " + std::to_string(kPieceDelayMs);
}

std::uint64_t FileSize(const std::wstring& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), error);
  return error ? 0 : size;
}

// A download's share of the record: the message after which its progress
// may appear, the stage text that its progress messages begin with, the two
// positions, and the size its text must show (0: received bytes only).
struct DownloadWindow {
  PostedMessage opening;
  std::wstring stage_text;
  int from;
  int to;
  std::uint64_t total;
};

class DownloadProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ASSERT_NE(std::getenv("VLM_NETBED_DIR"), nullptr) << "run inside a live network bed";
    local_ = GetKnownFolderPath(FOLDERID_LocalAppData);
    ASSERT_FALSE(local_.empty());
    base_directory_ = local_ + L"\\Programs\\Velmora";
    bundled_python_ = base_directory_ + L"\\python\\python.exe";
    ASSERT_TRUE(standins_.Install(
        test::kBridgeProgram, GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe",
        "ssh-keygen"));
    environment_.SetPath(L"");
  }

  void TearDown() override {
    // What a run installed, so that the next one starts from nothing again.
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(base_directory_), ignored);
    std::filesystem::remove_all(std::filesystem::path(local_ + L"\\Velmora-Veridod"), ignored);
    SetRoutes({});
  }

  void SetRoutes(const std::vector<std::string>& routes) {
    ASSERT_TRUE(test::SetLiveRoutes(routes));
  }

  // The pinned base path redirected to an asset host that serves the stand-in
  // setup program slowly; `extra` may cut it short.
  std::vector<std::string> BaseSetupRoutes(const std::string& extra = "") {
    return test::BaseSetupRoutes(test::BodyFile(test::PinnedBaseSetupHostPath()) + ", " +
                                 Paced(kBaseSetupSize / 6) + (extra.empty() ? "" : ", " + extra));
  }

  // A real release archive signed with a test release key; its host path.
  std::string MakeRelease() {
    const std::wstring archive = dir_ / L"release.tar.gz";
    const test::BridgeReply made = test::RunOnHost(
        "python", {test::HostPathToWindows(VLM_SOURCE_DIR "/tests/fixtures/make_release.py"),
                   L"--version", L"1.0.10", L"--out", archive});
    EXPECT_TRUE(made.ran && made.exit_code == 0) << made.stderr_bytes;
    archive_size_ = FileSize(archive);
    EXPECT_GT(archive_size_, 0u);
    return test::MapToHostPath(archive);
  }

  void InstallBaseProduct() {
    ASSERT_TRUE(standins_.Install(test::kBridgeProgram, bundled_python_, "python"));
    ASSERT_TRUE(standins_.WriteFile(base_directory_ + L"\\Velmora.exe", "MZ"));
  }

  std::vector<PostedMessage> Run() {
    RunInstall(InstallOptions{}, RunStart{TakeUserRunLock(), L"", false});
    return window_.Drain();
  }

  std::vector<PostedMessage> Start() const { return test::RunStartMessagesWithSystemSshKeygen(); }
  std::vector<PostedMessage> ToPython(bool downloaded_base) const {
    std::vector<PostedMessage> expected = Start();
    if (downloaded_base) {
      expected.push_back(Progress(25, kPreparingBase));
      expected.push_back(Log(kDownloadingBase));
      expected.push_back(Progress(40, L"正在校验开源底座 SHA-256..."));
      expected.push_back(Log(L"✓ 开源底座校验通过，正在静默安装（免管理员）..."));
      expected.push_back(Progress(40, L"正在运行开源底座 Velmora v1.7.20 安装程序（静默安装）..."));
      expected.push_back(Log(L"✓ 开源底座 Velmora 安装完成。"));
    } else {
      expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
    }
    expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
    expected.push_back(Log(L"✓ 已定位 Python 运行时：" + bundled_python_));
    expected.push_back(Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."));
    return expected;
  }

  DownloadWindow BaseWindow() const {
    return {Log(kDownloadingBase), kPreparingBase, 25, 40, kBaseSetupSize};
  }
  DownloadWindow ReleaseWindow(std::uint64_t total) const {
    return {Progress(70, kDownloadingRelease), kDownloadingRelease, 70, 78, total};
  }

  // The record without the downloads' intermediate progress. Each of those
  // must follow its window's opening message or another of its own, stay
  // within [from, to), never go backwards in position or bytes, and show the
  // byte count in the expected form. `seen` counts them per window.
  // A download's retry lines are left out too and counted in `retry_lines`.
  static std::vector<PostedMessage> WithoutIntermediates(const std::vector<PostedMessage>& all,
                                                         const std::vector<DownloadWindow>& windows,
                                                         std::vector<int>& seen,
                                                         int* retry_lines = nullptr) {
    static const std::wregex kSize(
        LR"(( (\d+)\.(\d) ([KM])iB| (\d+)\.(\d) / (\d+\.\d) ([KM])iB)(，.*)?)");
    std::vector<PostedMessage> stages;
    seen.assign(windows.size(), 0);
    std::vector<std::uint64_t> last_bytes(windows.size(), 0);
    std::vector<int> last_position(windows.size(), 0);
    int open = -1;  // the window whose progress may appear now
    for (const PostedMessage& m : all) {
      if (open >= 0 && m.message == WM_APP_LOG && m.text.rfind(L"! 下载中断，已下载 ", 0) == 0) {
        EXPECT_NE(retry_lines, nullptr) << test::Utf8(m.text);
        if (retry_lines != nullptr) ++*retry_lines;
        continue;
      }
      int window = -1;
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (m.message == WM_APP_PROGRESS && m.text.rfind(windows[i].stage_text + L" ", 0) == 0 &&
            test::IsDownloadStatus(m.text)) {
          window = static_cast<int>(i);
        }
      }
      if (window < 0) {
        stages.push_back(m);
        open = -1;
        for (std::size_t i = 0; i < windows.size(); ++i) {
          if (m == windows[i].opening) open = static_cast<int>(i);
        }
        continue;
      }
      const DownloadWindow& w = windows[static_cast<std::size_t>(window)];
      SCOPED_TRACE(test::Utf8(m.text) + " at " + std::to_string(m.wparam));
      EXPECT_EQ(open, window) << "progress outside its download";
      const int position = static_cast<int>(m.wparam);
      EXPECT_GE(position, w.from);
      EXPECT_LT(position, w.to);
      EXPECT_GE(position, last_position[static_cast<std::size_t>(window)]);
      std::wsmatch size;
      const std::wstring suffix = m.text.substr(w.stage_text.size());
      if (!std::regex_match(suffix, size, kSize)) {
        ADD_FAILURE() << "no byte count";
        continue;
      }
      const bool with_total = size[7].matched;
      EXPECT_EQ(with_total, w.total != 0);
      // The count as bytes (rounded down to its tenth), so KiB and MiB compare.
      const std::uint64_t unit = size[with_total ? 8 : 4].str() == L"K" ? 1024 : 1048576;
      const std::uint64_t shown_bytes = (std::stoull(size[with_total ? 5 : 2].str()) * 10 +
                                         std::stoull(size[with_total ? 6 : 3].str())) *
                                        unit / 10;
      EXPECT_GE(shown_bytes, last_bytes[static_cast<std::size_t>(window)]);
      if (with_total) {
        const std::string total = DownloadSizeText(0, w.total);  // "0.0 / <total> <unit>"
        const std::size_t from = suffix.find(L" / ");
        EXPECT_EQ(suffix.substr(from, suffix.find(L'，') - from),
                  std::wstring(total.begin() + 3, total.end()));
      } else {
        EXPECT_EQ(position, w.from) << "no length, no movement";
      }
      last_bytes[static_cast<std::size_t>(window)] = shown_bytes;
      last_position[static_cast<std::size_t>(window)] = position;
      ++seen[static_cast<std::size_t>(window)];
    }
    return stages;
  }

  static void ExpectFailureEnd(const std::vector<PostedMessage>& stages, std::size_t at,
                               const std::wstring& prefix, const std::wstring& suffix = L"") {
    ASSERT_EQ(stages.size(), at + 3);
    const std::wstring& line = stages[at].text;
    EXPECT_EQ(stages[at].message, WM_APP_LOG);
    EXPECT_EQ(line.rfind(L"× 安装中止：" + prefix, 0), 0u) << test::Utf8(line);
    EXPECT_TRUE(line.size() >= suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
        << test::Utf8(line);
    EXPECT_EQ(stages[at + 1], Progress(0, L"安装失败，请查看日志。"));
    EXPECT_EQ(stages[at + 2], InstallDone(false));
  }

  test::RecordingWindow window_;
  test::TempDir dir_;
  test::StandinSet standins_;
  test::ScopedPathAndDirectory environment_;
  std::wstring local_;
  std::wstring base_directory_;
  std::wstring bundled_python_;
  std::uint64_t archive_size_ = 0;
};

TEST_F(DownloadProgressTest, KnownLengthsMoveTheBarBetweenTheStagesOfACompleteRun) {
  const std::string archive = MakeRelease();
  std::vector<std::string> routes = BaseSetupRoutes();
  for (const std::string& r :
       test::ReleaseRoutes(test::BodyFile(archive) + ", " + Paced(archive_size_ / 4 + 1),
                           test::BodyFile(archive + ".sig"))) {
    routes.push_back(r);
  }
  SetRoutes(routes);

  const std::vector<DownloadWindow> windows = {BaseWindow(), ReleaseWindow(archive_size_)};
  std::vector<int> seen;
  const std::vector<PostedMessage> stages = WithoutIntermediates(Run(), windows, seen);

  std::vector<PostedMessage> expected = ToPython(true);
  expected.push_back(Progress(70, kDownloadingRelease));
  expected.push_back(Progress(78, kVerifyingRelease));
  expected.push_back(Log(L"✓ Ed25519 SSHSIG 离线验签通过。"));
  expected.push_back(Progress(85, L"正在安全解包并检查防回滚版本..."));
  expected.push_back(Progress(92, L"正在执行原子安装与 AI Skill 接入..."));
  expected.push_back(Log(L"✓ 已将 CLI 目录写入用户 PATH：" + local_ + L"\\Velmora-Veridod\\bin"));
  expected.push_back(Log(L"! 提示：尚未检测到 Git for Windows。派发代码任务前请在新终端运行："));
  expected.push_back(Log(L"    winget install --id Git.Git -e --source winget"));
  expected.push_back(Progress(100, L"安装完成！"));
  expected.push_back(Log(
      L"==> Velmora-Veridod 安装成功！可打开新 PowerShell / CMD 运行 vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）检查环境。"));
  expected.push_back(InstallDone(true));
  EXPECT_EQ(stages, expected);
  // Each body arrives in pieces further apart than the update interval.
  EXPECT_GE(seen[0], 1);
  EXPECT_GE(seen[1], 1);
}

TEST_F(DownloadProgressTest, WithoutALengthOnlyTheReceivedBytesShow) {
  InstallBaseProduct();
  constexpr std::uint64_t kBody = 1048576;
  SetRoutes(test::ReleaseRoutes("\"body_size\": " + std::to_string(kBody) +
                                    ", \"content_length\": \"none\", " + Paced(kBody / 4),
                                "\"body\": \"not a signature\""));

  std::vector<int> seen;
  const std::vector<PostedMessage> stages = WithoutIntermediates(Run(), {ReleaseWindow(0)}, seen);

  // The archive arrives whole; the made-up signature then stops the run.
  std::vector<PostedMessage> expected = ToPython(false);
  expected.push_back(Progress(70, kDownloadingRelease));
  expected.push_back(Progress(78, kVerifyingRelease));
  ASSERT_GE(stages.size(), expected.size());
  EXPECT_EQ(std::vector<PostedMessage>(stages.begin(), stages.begin() + expected.size()), expected);
  ExpectFailureEnd(stages, expected.size(), L"发行包签名验证失败：");
  EXPECT_GE(seen[0], 1);
}

// Every connection is cut, and each retry goes on from where the last one
// ended (ranges and an ETag), so the counts never go back; retries wait
// 20 ms, 40 ms, ... here.
TEST_F(DownloadProgressTest, AFailedDownloadEndsWithTheStageFailureAfterItsProgress) {
  constexpr std::uint64_t kBody = 1048576;
  const test::ShortRetryWaits short_retries;
  const std::string resumable = "\"ranges\": \"honour\", \"etag\": \"\\\"p1\\\"\"";
  struct Case {
    const char* name;
    bool base;  // the base setup download is cut, else the release archive
  };
  for (const Case& c : {Case{"base setup", true}, Case{"release archive", false}}) {
    SCOPED_TRACE(c.name);
    test::StandinSet base;
    std::vector<std::string> routes;
    std::vector<DownloadWindow> windows;
    std::vector<PostedMessage> expected;
    std::wstring prefix;
    std::wstring suffix;
    if (c.base) {
      // Each connection brings 60,000 bytes: the one stream, or each range
      // once the file is cut, needs more than six.
      routes = BaseSetupRoutes("\"cut_after\": 60000, " + resumable);
      windows = {BaseWindow()};
      expected = Start();
      expected.push_back(Progress(25, kPreparingBase));
      expected.push_back(Log(kDownloadingBase));
      prefix = L"下载开源底座失败：";
      suffix = L"（可在下方选择手动下载的本地安装程序）。";
    } else {
      ASSERT_TRUE(base.Install(test::kBridgeProgram, bundled_python_, "python"));
      ASSERT_TRUE(base.WriteFile(base_directory_ + L"\\Velmora.exe", "MZ"));
      // Six connections of an eighth each bring three quarters.
      routes = test::ReleaseRoutes("\"body_size\": " + std::to_string(kBody) +
                                       ", \"cut_after\": " + std::to_string(kBody / 8) + ", " +
                                       resumable + ", " + Paced(kBody / 16),
                                   "\"body\": \"unused\"");
      windows = {ReleaseWindow(kBody)};
      expected = ToPython(false);
      expected.push_back(Progress(70, kDownloadingRelease));
      prefix = L"下载发行包失败：";
    }
    SetRoutes(routes);
    std::vector<int> seen;
    int retry_lines = 0;
    const std::vector<PostedMessage> stages =
        WithoutIntermediates(Run(), windows, seen, &retry_lines);
    ASSERT_GE(stages.size(), expected.size());
    EXPECT_EQ(std::vector<PostedMessage>(stages.begin(), stages.begin() + expected.size()),
              expected);
    ExpectFailureEnd(stages, expected.size(), prefix, suffix);
    // Five retries of each range: one line for each round of the four
    // ranges of the base setup, cut together, and for each of the archive's.
    EXPECT_EQ(retry_lines, 5);
    EXPECT_GE(seen[0], 1);
    EXPECT_TRUE(test::ListNames(test::TempFolder(), L"vlm-win-inst-").empty());
  }
}

}  // namespace
}  // namespace vlm
