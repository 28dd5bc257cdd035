#include "install/diagnostics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "recording_window.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::DiagDone;
using test::Log;
using test::PostedMessage;

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
    launcher_ = local + L"\\Velmora-Veridod\\bin\\vlm_launcher.py";
    python_ = local + L"\\Programs\\Velmora\\python\\python.exe";
    environment_.SetPath(L"");
  }

  std::vector<PostedMessage> Export() {
    ExportDiagnostics();
    return window_.Drain();
  }

  test::RecordingWindow window_;
  test::StandinSet standins_;
  test::ScopedPathAndDirectory environment_;
  std::wstring launcher_;
  std::wstring python_;
};

TEST_F(DiagnosticsTest, LauncherExitingZeroExportsWithOneLine) {
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, python_, "python"));
  ASSERT_TRUE(standins_.WriteFile(launcher_, "import sys\nsys.exit(0)\n"));
  EXPECT_EQ(Export(), (std::vector<PostedMessage>{Log(L"✓ 已导出脱敏诊断包并在资源管理器中打开。"),
                                                  DiagDone(true)}));
  const auto runs = test::RunArguments(python_);
  ASSERT_EQ(runs.size(), 2u);  // the probe, then the launcher
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-I", "-X", "utf8", "-B", test::Utf8(launcher_),
                                               "diag-export", "--reveal", "--json"}));
}

TEST_F(DiagnosticsTest, EveryFailureIsOneSilentDoneMessage) {
  struct Case {
    bool python;
    const char* launcher;  // nullptr: absent; "dir": a directory
  };
  const Case cases[] = {
      {true, nullptr},
      {true, "dir"},
      {true, "import sys\nsys.exit(3)\n"},
      {false, "import sys\nsys.exit(0)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.launcher ? c.launcher : "(none)") + (c.python ? "" : " no python"));
    test::StandinSet set;
    if (c.python) {
      ASSERT_TRUE(set.Install(test::kBridgeProgram, python_, "python"));
    }
    if (c.launcher != nullptr && std::string(c.launcher) == "dir") {
      ASSERT_TRUE(set.MakeDirectory(launcher_));
    } else if (c.launcher != nullptr) {
      ASSERT_TRUE(set.WriteFile(launcher_, c.launcher));
    }
    EXPECT_EQ(Export(), (std::vector<PostedMessage>{DiagDone(false)}));
  }
}

// Another thread stands for a run of this user in another window.
TEST_F(DiagnosticsTest, NothingIsExportedWhileARunOfThisUserIsLive) {
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, python_, "python"));
  ASSERT_TRUE(standins_.WriteFile(launcher_, "import sys\nsys.exit(0)\n"));
  std::mutex guard;
  std::condition_variable changed;
  bool held = false;
  bool done = false;
  std::thread run([&] {
    UserRunLock lock = TakeUserRunLock();
    std::unique_lock<std::mutex> hold(guard);
    held = lock.status == kRunLockTaken;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> wait(guard);
    changed.wait(wait, [&] { return held; });
  }
  EXPECT_EQ(
      Export(),
      (std::vector<PostedMessage>{
          Log(L"! 本用户的另一个安装向导窗口正在安装，暂不导出诊断包；请等待安装结束后再试。"),
          {WM_APP_DIAG_DONE, 2u, L""}}));
  EXPECT_EQ(test::RunArguments(python_).size(), 0u) << "nothing was run";
  {
    const std::lock_guard<std::mutex> lock(guard);
    done = true;
  }
  changed.notify_all();
  run.join();
  EXPECT_EQ(Export().back(), DiagDone(true));
}

}  // namespace
}  // namespace vlm
