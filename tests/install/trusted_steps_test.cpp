#include "install/trusted_tools.h"

#include <gtest/gtest.h>

#include <thread>

#include "install/installed_state.h"
#include "install/run_install.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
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
const std::wstring kCorruptPointer =
    L"检测到已有安装指针损坏（pointer_invalid）[corrupt_installed_release]。请重新点击安装并在弹窗中确认「修复损坏安装」。";
// The network bed answers the metadata request with its 404 for no route, so
// runs that get past the trusted steps end at the metadata stage.
const std::wstring kMetadataRefused = L"发布服务拒绝了请求（HTTP 404）：no route";

class TrustedStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no run starts without the
    // network bed or with paths built on an empty folder.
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

  // Runs the install on the calling thread and returns once it has ended, so the drained list is
  // complete and in posting order. The run lock is taken anew for each call and handed over in
  // RunStart.
  std::vector<PostedMessage> Run(bool repair) {
    InstallOptions options;
    options.repair = repair;
    RunInstall(options, RunStart{TakeUserRunLock(), L"", false});
    return window_.Drain();
  }

  std::vector<PostedMessage> Start() const { return test::RunStartMessages(); }
  // These three messages close a failed run, in this order. Tests rely on it: one counts back from
  // the end of the list, another replaces the last entry.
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
    // Only the tool before the broken one is installed. When Python is the broken one, ssh-keygen
    // must pass first, or the run would end before it looks at Python.
    InstallTools(!c.ssh_keygen_is_text, false);
    InstallBaseProgram();
    const std::wstring text_file = c.ssh_keygen_is_text ? system_ssh_ : bundled_python_;
    ASSERT_TRUE(standins_.WriteFile(text_file, "not a program\r\n"));
    const std::vector<PostedMessage> messages = Run(false);
    // Guards the indexing below: the failure line is third from the end, and the line about the
    // check that couldn't start is right before it, fourth from the end.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[messages.size() - 3], Log(L"× 安装中止：" + c.failure));
    // The lead ends just before the system's own message. That text depends on the machine, so
    // only its presence is checked, by the line being longer than the lead.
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
  // The run blocks this thread, so the stop has to come from another one. It waits until an
  // ssh-keygen.exe process exists, which places the request in the middle of the check and not
  // before the run.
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
  // A stopped run closes with its own message where a failed one posts InstallDone(false); the two
  // messages before it have the same form in both.
  expected.back() = test::InstallStopped();
  EXPECT_EQ(messages, expected);
  // The bound lies below the check's 15 s limit, so a run that merely waited for the limit fails
  // here.
  EXPECT_LT(elapsed, 10000u) << "the check program ran to its time limit";
  EXPECT_TRUE(test::NoProcessLeft(L"ssh-keygen.exe"));
  ExpectNoWorkspaceLeft();
  EXPECT_EQ(RequestRunStop(), StopAnswer::kNoRun) << "the run ended; nothing is left to stop";
}

// What a whole run logs after its start, step by step, up to its failure line.
enum class Seen { kSshKeygen, kRepairNote, kBasePresent, kLocatingPython, kPython, kMetadata };

// What a case puts at the system OpenSSH place and the base product's Python.
enum class Program { kNone, kBridge, kExitZero, kPython38 };

// One whole run: what is on the machine beforehand, whether repair was confirmed, and the messages
// expected between the start and the failure. Every case ends in a failure, at the latest when the
// metadata request is refused.
struct RunCase {
  const char* name;
  Program ssh_keygen;
  Program python;
  bool base_present;    // Velmora.exe in place, so the base stage only logs
  const char* pointer;  // current-release.txt, or nullptr for no installation
  bool repair;
  std::vector<Seen> seen;
  std::wstring failure;
  bool python_not_run;
};

TEST_F(TrustedStepsTest, RunsEndWhereTheirTrustedStepsStopThem) {
  const RunCase cases[] = {
      {"without a passing ssh-keygen the run ends at its check",
       Program::kExitZero,
       Program::kNone,
       false,
       nullptr,
       false,
       {},
       kNoSshKeygen,
       false},
      {"trusted tools are logged with their paths",
       Program::kBridge,
       Program::kBridge,
       true,
       nullptr,
       false,
       {Seen::kSshKeygen, Seen::kBasePresent, Seen::kLocatingPython, Seen::kPython,
        Seen::kMetadata},
       kMetadataRefused,
       false},
      {"without a passing Python the run ends at its check",
       Program::kBridge,
       Program::kPython38,
       true,
       nullptr,
       false,
       {Seen::kSshKeygen, Seen::kBasePresent, Seen::kLocatingPython},
       kNoPython,
       false},
      {"a corrupt installation without repair ends before any download",
       Program::kBridge,
       Program::kBridge,
       false,
       "garbage\n",
       false,
       {Seen::kSshKeygen},
       kCorruptPointer,
       true},
      // No releases folder: "release_missing".
      {"a confirmed repair of a corrupt installation goes on",
       Program::kBridge,
       Program::kBridge,
       true,
       "v1.0.10\n",
       true,
       {Seen::kSshKeygen, Seen::kRepairNote, Seen::kBasePresent, Seen::kLocatingPython,
        Seen::kPython, Seen::kMetadata},
       kMetadataRefused,
       false},
  };
  // Puts the chosen program at a tool's place. kNone counts as success with nothing placed, so the
  // caller can assert on the result in every case. The tool name matters only to the bridge
  // program, which is installed for both tools.
  const auto place = [](test::StandinSet& set, Program program, const std::wstring& at,
                        const char* tool) {
    switch (program) {
      case Program::kNone:
        return true;
      case Program::kBridge:
        return set.Install(test::kBridgeProgram, at, tool);
      case Program::kExitZero:
        return set.Install(test::kExitZeroProgram, at);
      case Program::kPython38:
        return set.Install(test::kPython38Program, at);
    }
    return false;
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A set for this case alone, unlike the fixture's standins_, which lasts for the whole test.
    test::StandinSet machine;
    ASSERT_TRUE(place(machine, c.ssh_keygen, system_ssh_, "ssh-keygen"));
    ASSERT_TRUE(place(machine, c.python, bundled_python_, "python"));
    if (c.base_present) {
      ASSERT_TRUE(machine.WriteFile(local_ + L"\\Programs\\Velmora\\Velmora.exe", "MZ"));
    }
    if (c.pointer != nullptr) {
      ASSERT_TRUE(machine.MakeDirectory(install_root_));
      ASSERT_TRUE(machine.WriteFile(install_root_ + L"\\current-release.txt", c.pointer));
    }
    // The list is built from the start lines, the case's steps and the closing failure, then
    // compared as a whole, so a missing, extra or misplaced message fails the case.
    std::vector<PostedMessage> expected = Start();
    for (Seen step : c.seen) {
      switch (step) {
        case Seen::kSshKeygen:
          expected.push_back(SshKeygenLine());
          break;
        case Seen::kRepairNote:
          expected.push_back(
              Log(L"! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v1.0.9）。"));
          break;
        case Seen::kBasePresent:
          expected.push_back(Log(L"✓ 已检测到 Velmora 底座（或已跳过）。"));
          break;
        case Seen::kLocatingPython:
          expected.push_back(Progress(50, L"正在定位可信 Python 运行时..."));
          break;
        case Seen::kPython:
          expected.push_back(Log(L"✓ 已定位 Python 运行时：" + bundled_python_));
          break;
        case Seen::kMetadata:
          expected.push_back(Progress(60, L"正在从发布服务获取信箱 Windows 发行包信息..."));
          break;
      }
    }
    AppendFailure(expected, c.failure);
    EXPECT_EQ(Run(c.repair), expected);
    ExpectNoWorkspaceLeft();
    if (c.python_not_run) {
      EXPECT_EQ(test::RunCount(bundled_python_), 0);
    }
  }
}

// Calls the step directly on a hand-made state, so neither tools nor network take part. An empty
// error_message means that the run may go on.
TEST_F(TrustedStepsTest, InstalledStateStepSettlesTheRepairQuestion) {
  struct Case {
    const char* pointer;  // nullptr: nothing installed; "intact": v1.0.10 consistent
    bool repair;
    std::wstring error;
    std::vector<std::wstring> lines;
    bool allow_downgrade;
  };
  // Repair permits a downgrade only for a corrupt installation. With nothing installed the flag
  // has no effect, and with an intact release it is ignored with a note. The pointer followed by
  // EF BB BF counts as invalid, while the plain v1.0.10 in the last row is corrupt because no
  // release folder exists.
  const Case cases[] = {
      {nullptr, false, L"", {}, false},
      {nullptr, true, L"", {}, false},
      {"intact", false, L"", {}, false},
      {"intact", true, L"", {L"! 现有安装 v1.0.10 完好，已忽略修复降级标志。"}, false},
      {"v1.0.10\xEF\xBB\xBF", false, kCorruptPointer, {}, false},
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
      // "intact" is a marker and is never written to disk: it stands for the pointer v1.0.10
      // together with a release.json whose version, 1.0.10, has no leading v.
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
