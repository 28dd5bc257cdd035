#include "install/diagnostics.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/file_helpers.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "platform/workspace.h"
#include "recording_window.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::DiagDone;
using test::Log;
using test::PostedMessage;

// The detail is the launcher's exit code or a Windows error, depending on the result; 0 where
// there is neither.
PostedMessage Done(DiagResult result, std::uint32_t detail = 0) {
  return DiagDone(static_cast<int>(result), detail);
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  // Works out the two paths but puts nothing there, so a test decides for itself whether the
  // launcher, Python, both or neither exist.
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
    launcher_ = local + L"\\Velmora-Veridod\\bin\\vlm_launcher.py";
    python_ = local + L"\\Programs\\Velmora\\python\\python.exe";
    environment_.SetPath(L"");
  }

  // Draining right after the call leaves the window empty, so a test may export several times and
  // compare each export's messages alone.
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
                                                  Done(DiagResult::kExported)}));
  const auto runs = test::RunArguments(python_);
  ASSERT_EQ(runs.size(), 2u);  // the probe, then the launcher
  // The whole argument list is pinned: -I keeps the user's environment variables and site packages
  // out of the interpreter, -X utf8 fixes its text encoding and -B stops it writing bytecode
  // files.
  EXPECT_EQ(runs[1], (std::vector<std::string>{"-I", "-X", "utf8", "-B", test::Utf8(launcher_),
                                               "diag-export", "--reveal", "--json"}));
}

// The export carries the newest saved log beside its bundle, the profile
// folder's path redacted; an older one and a bundle outside the install root
// are left alone.
TEST_F(DiagnosticsTest, TheNewestSavedLogGoesBesideTheBundleRedacted) {
  const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
  const std::wstring logs = local + L"\\Velmora-Veridod-Installer\\logs";
  const std::string profile = test::Utf8(GetKnownFolderPath(FOLDERID_Profile));
  const std::wstring newest = L"install-20261219T093139.179Z.log";
  ASSERT_TRUE(standins_.WriteFile(logs + L"\\install-20261218T000000.000Z.log", "older"));
  ASSERT_TRUE(standins_.WriteFile(logs + L"\\" + newest, "root " + profile + "\\AppData\r\n"));
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, python_, "python"));
  const std::wstring folder = local + L"\\Velmora-Veridod\\diagnostics";
  const std::wstring copy = folder + L"\\installer-" + newest;
  ASSERT_TRUE(standins_.MakeDirectory(folder));
  struct Case {
    std::wstring bundle;
    bool attached;
  };
  // The third path starts with the diagnostics folder as text, but its two parent steps lead from
  // Velmora-Veridod\diagnostics up to the local data folder. A plain prefix comparison would
  // accept it.
  const Case cases[] = {{folder + L"\\bundle.zip", true},
                        {local + L"\\elsewhere\\bundle.zip", false},
                        {folder + L"\\..\\..\\bundle.zip", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Utf8(c.bundle));
    // The copy made by the first case would otherwise still be readable in the later ones, which
    // expect none. On the first pass there is nothing to delete.
    DeleteFileW(copy.c_str());
    std::string answer = test::Utf8(c.bundle);
    // Doubles each backslash: in C:\a one is found at 2, another is inserted there, and the search
    // goes on at 4. A step of less than 2 would find the same pair again without end.
    for (std::size_t at = 0; (at = answer.find('\\', at)) != std::string::npos; at += 2) {
      answer.insert(at, 1, '\\');  // JSON escapes
    }
    // The Python literal is raw, so the doubled backslashes reach the JSON reader as they are and
    // become single ones there.
    ASSERT_TRUE(standins_.WriteFile(launcher_,
                                    "print(r'{\"ok\": true, \"bundle\": \"" + answer + "\"}')\n"));
    std::vector<PostedMessage> expected = {Log(L"✓ 已导出脱敏诊断包并在资源管理器中打开。")};
    if (c.attached) expected.push_back(Log(L"✓ 诊断包已附上最近一次安装日志（已脱敏）：" + copy));
    expected.push_back(Done(DiagResult::kExported));
    EXPECT_EQ(Export(), expected);
    std::string text;
    EXPECT_EQ(ReadFileBounded(copy, text, 1024), c.attached);
    if (c.attached) {
      // Just the profile path is replaced; the rest of the line and its CRLF ending stay as they
      // were.
      EXPECT_EQ(text, "root %USERPROFILE%\\AppData\r\n");
    }
  }
}

// A name under which a secret is linked is never attached, whatever its
// date: a hard link (a real one under Wine too), then a symbolic link (which
// only Windows makes). The newest real log goes instead.
TEST_F(DiagnosticsTest, ALinkUnderASavedLogsNameIsNeverAttached) {
  const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
  const std::wstring logs = local + L"\\Velmora-Veridod-Installer\\logs";
  const std::wstring real = L"install-20261219T093139.179Z.log";
  const std::wstring secret = local + L"\\secret.txt";
  ASSERT_TRUE(standins_.WriteFile(logs + L"\\" + real, "real log\r\n"));
  ASSERT_TRUE(standins_.WriteFile(secret, "TOP SECRET"));
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, python_, "python"));
  const std::wstring folder = local + L"\\Velmora-Veridod\\diagnostics";
  ASSERT_TRUE(standins_.MakeDirectory(folder));
  std::string answer = test::Utf8(folder + L"\\bundle.zip");
  for (std::size_t at = 0; (at = answer.find('\\', at)) != std::string::npos; at += 2) {
    answer.insert(at, 1, '\\');  // JSON escapes
  }
  ASSERT_TRUE(
      standins_.WriteFile(launcher_, "print(r'{\"ok\": true, \"bundle\": \"" + answer + "\"}')\n"));
  // The year 2099 sorts after the real log's 2026, so a choice by name alone would take this one.
  const std::wstring planted = logs + L"\\install-20991231T235959.999Z.log";
  // Used once per kind of link. The second call finds the first call's copy still in place, so an
  // export must also cope with an existing copy.
  const auto attaches_the_real_log = [&] {
    EXPECT_EQ(Export(),
              (std::vector<PostedMessage>{Log(L"✓ 已导出脱敏诊断包并在资源管理器中打开。"),
                                          Log(L"✓ 诊断包已附上最近一次安装日志（已脱敏）：" +
                                              folder + L"\\installer-" + real),
                                          Done(DiagResult::kExported)}));
    std::string text;
    EXPECT_TRUE(ReadFileBounded(folder + L"\\installer-" + real, text, 1024));
    EXPECT_EQ(text, "real log\r\n");
  };

  // A hard link is an ordinary directory entry without a reparse point, so a check of the file
  // attributes alone would not notice it.
  ASSERT_TRUE(CreateHardLinkW(planted.c_str(), secret.c_str(), nullptr));
  attaches_the_real_log();
  // Removes just this name; the secret file remains, and the name is free for the symbolic link.
  ASSERT_TRUE(DeleteFileW(planted.c_str()));

  if (const std::string why = test::MakeFileLink(planted, secret); !why.empty())
    GTEST_SKIP() << why;
  attaches_the_real_log();
  DeleteFileW(planted.c_str());
}

// Each failure is one done message that names it: nothing installed only
// when there is no launcher to ask.
TEST_F(DiagnosticsTest, EveryFailureIsOneDoneMessageThatSaysWhatFailed) {
  struct Case {
    bool python;
    const char* launcher;  // nullptr: absent; "dir": a directory
    DiagResult result;
    std::uint32_t exit_code;
  };
  // With neither launcher nor Python the answer is still that nothing is installed; the missing
  // Python is named only once a launcher file exists, as in the last case. A directory in the
  // launcher's place counts as no launcher.
  const Case cases[] = {
      {true, nullptr, DiagResult::kNothingInstalled, 0},
      {true, "dir", DiagResult::kNothingInstalled, 0},
      {false, nullptr, DiagResult::kNothingInstalled, 0},
      {true, "import sys\nsys.exit(3)\n", DiagResult::kLauncherFailed, 3},
      {false, "import sys\nsys.exit(0)\n", DiagResult::kNoTrustedPython, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.launcher ? c.launcher : "(none)") + (c.python ? "" : " no python"));
    // Scoped to one pass: the last case expects no Python, although the case before it installed
    // one at the same path.
    test::StandinSet set;
    if (c.python) {
      ASSERT_TRUE(set.Install(test::kBridgeProgram, python_, "python"));
    }
    if (c.launcher != nullptr && std::string(c.launcher) == "dir") {
      ASSERT_TRUE(set.MakeDirectory(launcher_));
    } else if (c.launcher != nullptr) {
      ASSERT_TRUE(set.WriteFile(launcher_, c.launcher));
    }
    EXPECT_EQ(Export(), (std::vector<PostedMessage>{Done(c.result, c.exit_code)}));
  }
}

// A lock folder that cannot be made (a file in its place) is no run of this
// user and no missing installation; the done message names the system's error.
TEST_F(DiagnosticsTest, ALockThatCannotBeHadIsSaidSo) {
  // Python and a working launcher are in place, so the lock folder is the one thing that can stop
  // this export.
  ASSERT_TRUE(standins_.Install(test::kBridgeProgram, python_, "python"));
  ASSERT_TRUE(standins_.WriteFile(launcher_, "import sys\nsys.exit(0)\n"));
  const std::wstring folder =
      GetKnownFolderPath(FOLDERID_LocalAppData) + L"\\Velmora-Veridod-Installer";
  ASSERT_TRUE(RemoveTree(folder));  // made by earlier exports
  ASSERT_TRUE(standins_.WriteFile(folder, "not a folder"));
  EXPECT_EQ(Export(),
            (std::vector<PostedMessage>{Done(DiagResult::kLockUnavailable, ERROR_ALREADY_EXISTS)}));
  // Not even the probe of Python ran, so the lock is asked for first.
  EXPECT_EQ(test::RunArguments(python_).size(), 0u) << "nothing was run";
}

TEST(DiagnosticsDoneText, SaysWhatFailedAndKeepsTheTextOfNothingInstalled) {
  const std::wstring tail = L"；您可以直接复制下方日志窗口内容用于排错。";
  struct Case {
    DiagResult result;
    std::uint32_t exit_code;
    std::wstring text;
  };
  // The exit code is unsigned: 4294967295 must not be shown as -1. An export that worked and a
  // live run of the user have an empty text here; the window tests show both posting a log line
  // instead.
  const Case cases[] = {
      {DiagResult::kExported, 0, L""},
      {DiagResult::kRunLive, 0, L""},
      {DiagResult::kNothingInstalled, 0, L"尚未完成安装，暂无可导出的已安装诊断包" + tail},
      {DiagResult::kLockUnavailable, 0,
       L"无法获取本用户的安装锁，为避免与安装同时进行，本次未导出诊断包" + tail},
      {DiagResult::kNoTrustedPython, 0,
       L"已安装 Velmora-Veridod，但未找到可信 Python 运行时来运行其诊断导出命令，未导出诊断包" +
           tail},
      {DiagResult::kLauncherTimedOut, 0,
       L"已安装产品的诊断导出命令在 60 秒内未完成，已被终止，未导出诊断包" + tail},
      {DiagResult::kLauncherFailed, 3,
       L"已安装产品的诊断导出命令执行失败（退出码 3），未导出诊断包" + tail},
      {DiagResult::kLauncherFailed, 4294967295u,
       L"已安装产品的诊断导出命令执行失败（退出码 4294967295），未导出诊断包" + tail},
      {DiagResult::kUnexpectedError, 0, L"导出诊断包时发生意外错误，未导出诊断包" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiagnosticsDoneText(c.result, c.exit_code), c.text) << static_cast<int>(c.result);
  }
}

// A launcher that could not be started: the Windows error and its message.
TEST(DiagnosticsDoneText, AFailedStartNamesTheWindowsError) {
  const std::wstring text =
      DiagnosticsDoneText(DiagResult::kLauncherNotStarted, ERROR_BAD_EXE_FORMAT);
  const std::wstring lead = L"无法启动已安装产品的诊断导出命令（Windows 错误 193：";
  const std::wstring end = L"），未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
  // Searching backwards from position 0 can match at the start alone, so this tests for a prefix.
  EXPECT_EQ(text.rfind(lead, 0), 0u) << WideToUtf8(text);
  // The system's message depends on the language of Windows, so it is only required to be
  // non-empty. Stopping here also keeps the subtraction below from wrapping on a short text.
  ASSERT_GT(text.size(), lead.size() + end.size()) << "no system message";
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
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
    // Declared before the lock on the mutex, so it is destroyed after it, but still before the
    // thread ends. The join below therefore means that the run lock is free again.
    UserRunLock lock = TakeUserRunLock();
    std::unique_lock<std::mutex> hold(guard);
    held = lock.status == RunLockStatus::kTaken;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> wait(guard);
    // The condition is tested before sleeping, so a notification sent before this wait began is
    // not missed.
    changed.wait(wait, [&] { return held; });
  }
  // These checks do not return on failure: leaving the test before the join would destroy a
  // joinable thread and end the whole program.
  EXPECT_EQ(
      Export(),
      (std::vector<PostedMessage>{
          Log(L"! 本用户的另一个安装或诊断包导出正在进行，暂不导出诊断包；请等待其完成后再试。"),
          Done(DiagResult::kRunLive)}));
  EXPECT_EQ(test::RunArguments(python_).size(), 0u) << "nothing was run";
  {
    const std::lock_guard<std::mutex> lock(guard);
    done = true;
  }
  changed.notify_all();
  run.join();
  // Nothing but the release of the lock has changed since the refused export, so the lock alone
  // was the reason for it.
  EXPECT_EQ(Export().back(), Done(DiagResult::kExported));
}

}  // namespace
}  // namespace vlm
