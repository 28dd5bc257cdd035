// The base product stage observed through a recording stand-in for the wizard
// window: the exact order of its progress and log messages, and the checks
// that the real window cannot show (the size check, the time limit, the
// partial download at the moment the stage returns). The setup program is
// the pinned stand-in; the program runs inside a live network bed whose
// answers it sets itself.
#include "install/base_product.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "install/run_install.h"
#include "live_routes.h"
#include "net/wait_limits.h"
#include "platform/handles.h"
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

const wchar_t kSetupCopyName[] = L"Velmora-1.7.20-win64-setup.exe";
const std::vector<std::string> kSwitches = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                            "/CURRENTUSER"};
const std::wstring kPresentLine = L"✓ 已检测到 Velmora 底座（或已跳过）。";
const std::wstring kDownloadLine = L"==> 正在从 GitHub Releases 下载开源底座 Velmora v1.7.20...";
const std::wstring kVerifiedLine = L"✓ 开源底座校验通过，正在静默安装（免管理员）...";
const std::wstring kInstalledLine = L"✓ 开源底座 Velmora 安装完成。";

PostedMessage Preparing() { return Progress(25, L"正在准备开源底座 Velmora v1.7.20..."); }
PostedMessage Verifying() { return Progress(40, L"正在校验开源底座 SHA-256..."); }
// While the setup program runs, the status says so.
PostedMessage RunningSetup() {
  return Progress(40, L"正在运行开源底座 Velmora v1.7.20 安装程序（静默安装）...");
}

class BaseProductTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ASSERT_TRUE(test::SetLiveRoutes("[]"));  // every request answered 404
    local_ = GetKnownFolderPath(FOLDERID_LocalAppData);
    ASSERT_FALSE(local_.empty());
    programs_ = local_ + L"\\Programs";
    base_program_ = programs_ + L"\\Velmora\\Velmora.exe";
    ASSERT_EQ(GetFileAttributesW((programs_ + L"\\Velmora").c_str()), INVALID_FILE_ATTRIBUTES);
    programs_existed_ = GetFileAttributesW(programs_.c_str()) != INVALID_FILE_ATTRIBUTES;
    genuine_ = test::TestProgramPath(L"vlm_standin_base_setup.exe");
    environment_.SetPath(L"");
  }

  // What the stand-in setup program installed goes again.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::path(programs_existed_ ? programs_ + L"\\Velmora" : programs_), ignored);
  }

  // A state for calling the stage on its own, with a workspace of the test's.
  InstallRunState StageState(const std::wstring& base_setup_path, bool skip_base = false) const {
    InstallRunState state;
    state.workspace = workspace_.path();
    state.base_program = base_program_;
    state.options.base_setup_path = base_setup_path;
    state.options.skip_base = skip_base;
    state.band = StepProgressBand(StepBaseProduct);
    return state;
  }

  // Starts of the stand-in since the test began: (own path, arguments).
  std::vector<std::pair<std::wstring, std::vector<std::string>>> SetupRuns() const {
    std::vector<std::pair<std::wstring, std::vector<std::string>>> runs;
    for (std::vector<std::string>& fields : test::RunArguments(record_base_)) {
      if (fields.empty()) continue;
      std::wstring path;
      const int n = MultiByteToWideChar(CP_UTF8, 0, fields[0].data(),
                                        static_cast<int>(fields[0].size()), nullptr, 0);
      path.resize(static_cast<std::size_t>(n > 0 ? n : 0));
      if (n > 0) {
        MultiByteToWideChar(CP_UTF8, 0, fields[0].data(), static_cast<int>(fields[0].size()),
                            &path[0], n);
      }
      runs.emplace_back(path, std::vector<std::string>(fields.begin() + 1, fields.end()));
    }
    return runs;
  }

  std::vector<std::wstring> WorkspaceFiles() const {
    std::vector<std::wstring> names;
    for (const std::wstring& name : test::ListNames(workspace_.path(), L"")) {
      if (name != L"." && name != L"..") names.push_back(name);
    }
    return names;
  }

  // A copy of the pinned stand-in with `extra` appended.
  std::wstring GenuineCopy(const std::wstring& name, const std::string& extra = std::string()) {
    std::string bytes;
    EXPECT_TRUE(test::ReadTestFile(genuine_, bytes));
    std::wstring path = files_ / name;
    EXPECT_TRUE(test::WriteTestFile(path, bytes + extra));
    return path;
  }

  std::vector<PostedMessage> Start() const { return test::RunStartMessages(); }

  test::RecordingWindow window_;
  test::TempDir files_;
  test::TempDir workspace_;
  test::ScopedPathAndDirectory environment_;
  // The stand-in appends its starts to "<record_base_>.runs", a name that
  // RunArguments reads.
  std::wstring record_base_ = files_ / L"setup";
  test::ScopedVariable record_{L"VLM_TEST_BASE_SETUP_RECORD", record_base_ + L".runs"};
  std::wstring local_;
  std::wstring programs_;
  std::wstring base_program_;
  bool programs_existed_ = false;
  std::wstring genuine_;
};

// The pinned download's sequence is part of the whole-run test
// (pipeline_test.cpp); a local file posts the same without the download line.
TEST_F(BaseProductTest, LocalFileInstallPostsProgress25And40AndThePythonStepFindsItsPython) {
  test::StandinSet tools;
  const std::wstring ssh_keygen =
      GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe";
  ASSERT_TRUE(tools.Install(test::kBridgeProgram, ssh_keygen, "ssh-keygen"));
  // Every download is a 404 (SetUp), so the run proves it used none.
  InstallOptions options;
  options.base_setup_path = GenuineCopy(L"chosen-setup.exe");
  RunInstall(options, RunStart{TakeUserRunLock(), L"", false});

  std::vector<PostedMessage> expected = Start();
  expected.push_back(Log(L"✓ 可信 ssh-keygen 已通过正负双向量自检：" + ssh_keygen));
  expected.push_back(Preparing());
  expected.push_back(Verifying());
  expected.push_back(Log(kVerifiedLine));
  expected.push_back(RunningSetup());
  expected.push_back(Log(kInstalledLine));
  expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
  expected.push_back(
      Log(L"✓ 已定位 Python 运行时：" + programs_ + L"\\Velmora\\python\\python.exe"));
  expected.push_back(Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."));
  expected.push_back(Log(L"× 安装中止：发布服务拒绝了请求（HTTP 404）：no route"));
  expected.push_back(Progress(0, L"安装失败，请查看日志。"));
  expected.push_back(InstallDone(false));
  EXPECT_EQ(window_.Drain(), expected);

  const auto runs = SetupRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].second, kSwitches);
  const std::wstring workspaces = test::TempFolder() + L"\\vlm-win-inst-";
  EXPECT_EQ(runs[0].first.compare(0, workspaces.size(), workspaces), 0)
      << test::Utf8(runs[0].first);
  EXPECT_TRUE(test::ListNames(test::TempFolder(), L"vlm-win-inst-").empty());
}

TEST_F(BaseProductTest, SkippedOrPresentBaseOnlyLogsOneLine) {
  struct Case {
    const char* name;
    bool skip;
    bool present;
  };
  for (const Case& c :
       {Case{"skip box, base absent", true, false}, Case{"base present", false, true}}) {
    SCOPED_TRACE(c.name);
    test::StandinSet base;
    if (c.present) {
      ASSERT_TRUE(base.WriteFile(base_program_, "MZ"));
    }
    // The chosen genuine program would install; it is not even copied.
    InstallRunState state = StageState(GenuineCopy(L"chosen-setup.exe"), c.skip);
    StepBaseProduct(state);
    EXPECT_EQ(state.error_message, L"");
    EXPECT_EQ(window_.Drain(), std::vector<PostedMessage>{Log(kPresentLine)});
    EXPECT_TRUE(SetupRuns().empty());
    EXPECT_TRUE(WorkspaceFiles().empty());
  }
}

// A local file is measured before it is copied: one of another size is
// refused with the size text, nothing copied, whatever its digest. The seam
// pins the genuine digest with another size for the first case; a file of
// the pinned size with other bytes reaches the digest.
TEST_F(BaseProductTest, ALocalFileOfAnotherSizeIsRefusedBeforeAnythingIsCopied) {
  BaseSetupPolicy other_size = PinnedBaseSetupPolicy();
  other_size.size += 1;
  std::string genuine;
  ASSERT_TRUE(test::ReadTestFile(genuine_, genuine));
  struct Case {
    const char* name;
    std::string appended;
    bool flip_last_byte;
    BaseSetupPolicy policy;
    std::wstring error;
    std::vector<PostedMessage> posted;
  };
  const Case cases[] = {
      {"pinned digest, other size",
       "",
       false,
       other_size,
       L"开源底座文件大小校验失败，已拒绝执行！",
       {Preparing()}},
      {"one byte longer",
       std::string(1, '\0'),
       false,
       PinnedBaseSetupPolicy(),
       L"开源底座文件大小校验失败，已拒绝执行！",
       {Preparing()}},
      {"the pinned size, one byte changed",
       "",
       true,
       PinnedBaseSetupPolicy(),
       L"开源底座 SHA-256 校验失败，已拒绝执行！",
       {Preparing(), Verifying()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = genuine + c.appended;
    if (c.flip_last_byte) bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    const std::wstring chosen = files_ / L"chosen-setup.exe";
    ASSERT_TRUE(test::WriteTestFile(chosen, bytes));
    test::TempDir workspace;
    InstallRunState state = StageState(chosen);
    state.workspace = workspace.path();
    RunBaseProductStage(state, c.policy);
    EXPECT_EQ(state.error_message, c.error);
    EXPECT_EQ(window_.Drain(), c.posted);
    EXPECT_TRUE(SetupRuns().empty());
    const bool copied =
        GetFileAttributesW((workspace / kSetupCopyName).c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(copied, c.posted.size() == 2) << "only a file of the pinned size is copied";
  }
}

// The copy of a large local file is one pass that a stop ends: the stop does
// not wait for the rest to be copied and then hashed.
TEST_F(BaseProductTest, AStopEndsTheCopyOfALargeLocalFileMidway) {
  constexpr LONGLONG kLarge = 256LL * 1024 * 1024;
  const std::wstring chosen = files_ / L"large-setup.exe";
  {
    // Sparse where the file system allows it: written quickly, read in full.
    const UniqueFileHandle file(CreateFileW(chosen.c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    LARGE_INTEGER end = {};
    end.QuadPart = kLarge;
    ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file.get()));
  }
  BaseSetupPolicy policy = PinnedBaseSetupPolicy();
  policy.size = static_cast<std::uint64_t>(kLarge);
  const std::wstring copy = workspace_ / kSetupCopyName;
  InstallRunState state = StageState(chosen);
  bool stop_accepted = false;
  std::thread run([&] {
    const RunStopOwner owner;
    std::thread stopper([&] {
      // Bounded only so that a stage that never copies cannot hang the test.
      const ULONGLONG give_up = GetTickCount64() + 120000;
      WIN32_FILE_ATTRIBUTE_DATA data = {};
      while ((!GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &data) ||
              data.nFileSizeLow == 0) &&
             GetTickCount64() < give_up) {
        Sleep(5);
      }
      stop_accepted = RequestRunStop() == StopAnswer::kTaken;
    });
    RunBaseProductStage(state, policy);
    stopper.join();
  });
  run.join();
  EXPECT_TRUE(stop_accepted);
  EXPECT_FALSE(state.error_message.empty()) << "a stopped stage fails (the run says why)";
  EXPECT_EQ(window_.Drain(), std::vector<PostedMessage>{Preparing()});
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &data));
  const LONGLONG copied = (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  EXPECT_LT(copied, kLarge) << "the copy went on after the stop";
  EXPECT_TRUE(SetupRuns().empty());
}

// Only files the run has written are waited for: a chosen file that another
// process holds is copied once, and the hold (shorter than the wait the run
// allows its own files) fails the copy.
TEST_F(BaseProductTest, ChosenFileHeldWithoutSharingIsCopiedOnceAndTheCopyFails) {
  const std::wstring chosen = GenuineCopy(L"chosen-setup.exe");
  test::ScopedHold hold(chosen, 0, std::chrono::milliseconds(1000));
  ASSERT_TRUE(hold.holding());
  InstallRunState state = StageState(chosen);
  RunBaseProductStage(state, PinnedBaseSetupPolicy());
  EXPECT_EQ(state.error_message, L"无法复制本地底座安装程序到安全临时目录。");
  EXPECT_EQ(window_.Drain(), (std::vector<PostedMessage>{Preparing()}));
  EXPECT_TRUE(SetupRuns().empty());
}

// The time limit is a seam so the test does not wait five minutes. Its value
// is only a generous bound for the stand-in to start under Wine and record
// that it ran; it then never ends.
TEST_F(BaseProductTest, SetupProgramPastTheTimeLimitIsKilledAndTheTimeOutIsNamed) {
  test::ScopedVariable hang(L"VLM_TEST_BASE_SETUP_MODE", L"hang");
  BaseSetupPolicy policy = PinnedBaseSetupPolicy();
  policy.time_limit_ms = 5000;
  InstallRunState state = StageState(GenuineCopy(L"chosen-setup.exe"));
  RunBaseProductStage(state, policy);
  EXPECT_EQ(state.error_message, L"开源底座安装失败（运行超过 5 秒未结束，已被终止）。");
  EXPECT_EQ(window_.Drain(), (std::vector<PostedMessage>{Preparing(), Verifying(),
                                                         Log(kVerifiedLine), RunningSetup()}));
  const auto runs = SetupRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].first, workspace_ / kSetupCopyName);
  EXPECT_EQ(runs[0].second, kSwitches);
  EXPECT_TRUE(test::NoProcessLeft(kSetupCopyName));
  EXPECT_EQ(GetFileAttributesW(base_program_.c_str()), INVALID_FILE_ATTRIBUTES);
}

// The copy's place in the workspace is taken by a folder.
TEST_F(BaseProductTest, ALocalFileThatCannotBeCopiedIsRefusedAndNothingRuns) {
  ASSERT_TRUE(CreateDirectoryW((workspace_ / kSetupCopyName).c_str(), nullptr));
  InstallRunState state = StageState(GenuineCopy(L"chosen-setup.exe"));
  StepBaseProduct(state);
  EXPECT_EQ(state.error_message, L"无法复制本地底座安装程序到安全临时目录。");
  EXPECT_EQ(window_.Drain(), std::vector<PostedMessage>{Preparing()});
  EXPECT_TRUE(SetupRuns().empty());
}

TEST_F(BaseProductTest, FailedDownloadLeavesNoFileInTheWorkspace) {
  struct Case {
    const char* name;
    std::string asset;
    std::wstring error_text;
    int retries;
  };
  const test::ShortRetryWaits short_retries;
  const Case cases[] = {
      // The file is refused before it is created.
      {"longer than the pinned size",
       "\"body_size\": " + std::to_string(PinnedBaseSetupPolicy().size + 1),
       L"Content-Length mismatch vs pinned size", 0},
      // Half of it is written before every connection ends; without a
      // validator each retry asks for the whole file again.
      {"every connection cut",
       test::BodyFile(test::PinnedBaseSetupHostPath()) +
           ", \"cut_after\": " + std::to_string(PinnedBaseSetupPolicy().size / 2),
       L"Download incomplete vs Content-Length", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(test::SetLiveRoutes(test::BaseSetupRoutes(c.asset)));
    InstallRunState state = StageState(L"");
    StepBaseProduct(state);
    EXPECT_EQ(state.error_message,
              L"下载开源底座失败：" + c.error_text + L"（可在下方选择手动下载的本地安装程序）。");
    std::vector<PostedMessage> expected = {Preparing(), Log(kDownloadLine)};
    for (int retry = 1; retry <= c.retries; ++retry) {
      // The short waits of this test are shown as whole seconds, rounded up.
      expected.push_back(Log(L"! 下载中断，已下载 0.0 / 3.5 MiB，1 秒后重试（第 " +
                             std::to_wstring(retry) + L" 次）。"));
    }
    EXPECT_EQ(test::WithoutDownloadProgress(window_.Drain()), expected);
    EXPECT_TRUE(WorkspaceFiles().empty());
    EXPECT_TRUE(SetupRuns().empty());
  }
}

TEST_F(BaseProductTest, FileLinkToTheGenuineProgramIsRefused) {
  const std::wstring link = files_ / L"linked-setup.exe";
  if (const std::string why = test::MakeFileLink(link, GenuineCopy(L"target-setup.exe"));
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  InstallRunState state = StageState(link);
  StepBaseProduct(state);
  EXPECT_EQ(state.error_message, L"指定的本地底座安装程序无效或为重解析点。");
  EXPECT_EQ(window_.Drain(), std::vector<PostedMessage>{Preparing()});
  EXPECT_TRUE(SetupRuns().empty());
}

}  // namespace
}  // namespace vlm
