#include "app/unattended.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/run_log.h"
#include "app/session_end.h"
#include "app/unattended_log.h"
#include "app/unattended_seam.h"
#include "install/installed_state.h"
#include "install/offline_kit.h"
#include "install/repair_gate.h"
#include "install/run_install.h"
#include "install/trusted_tools.h"
#include "messages/worker_protocol.h"
#include "platform/console_output.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/run_lock.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"

namespace vlm {
namespace {

constexpr wchar_t kReportWindowClass[] = L"VlmVeridodUnattendedReport";
// Posted by the console control handler, which runs on a thread of its own,
// so that every line is written on the main thread.
// wParam: the control event; lParam: what became of its stop (ConsoleStop).
constexpr UINT WM_APP_CONSOLE_CONTROL = WM_APP + 16;

enum class ConsoleStop : LPARAM {
  kTaken,
  kKeptForBaseSetup,
  kKeptForCoreInstaller,
  kBeforeRun,  // no run has started: none will
  kAfterRun,   // the run has ended: nothing is left to stop
};

std::wstring ConsoleStopNote(ConsoleStop stop) {
  const std::wstring asked = L"收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：";
  switch (stop) {
    case ConsoleStop::kTaken:
      return asked + L"正在停止安装。";
    case ConsoleStop::kKeptForBaseSetup:
      return asked + L"开源底座安装程序正在运行，不能中途停止；该程序结束后将立即停止安装。";
    case ConsoleStop::kKeptForCoreInstaller:
      return asked + L"安装内核正在执行原子安装，不能中途停止；安装内核结束时本次安装即告结束。";
    case ConsoleStop::kBeforeRun:
      return asked + L"安装尚未开始，本次不再开始安装。";
    case ConsoleStop::kAfterRun:
      break;
  }
  return asked + L"安装已经结束，无需停止。";
}

struct Report {
  RunLogOutputs logs;
  std::wstring failure_reason;  // the text after the run's "× 安装中止："
  bool layout = false;          // --layout: the run makes an offline kit
};

Report g_report;                 // main thread only
HWND g_report_window = nullptr;  // written before the control handler is installed
bool g_session_held = false;     // main thread only: the shutdown block reason is set

// Where the process stands, for the console control handler: a stop before
// the run keeps the run from starting; one after it has nothing to stop.
enum class RunPhase { kBeforeRun, kRunning, kAfterRun };
std::mutex g_phase_lock;
RunPhase g_phase = RunPhase::kBeforeRun;  // under g_phase_lock
bool g_stop_before_run = false;           // under g_phase_lock
RunThreadStarter g_start_run_thread = StartRunThread;

void WriteRecord(const wchar_t* kind, const std::wstring& text) {
  WriteRunRecord(g_report.logs, kind, text);
}

// The result, the last record; then, on standard error, each log file that
// lacks records. The exit code stays the run's.
ExitCode Finish(ExitCode code) {
  WriteRecord(kLogKindResult, std::to_wstring(static_cast<int>(code)) + L" " +
                                  (g_report.layout && code == ExitCode::kInstalled
                                       ? std::wstring(kKitReadyText)
                                       : ResultText(code, g_report.failure_reason)));
  ReportIncompleteLogs(g_report.logs);
  return code;
}

ExitCode ExitCodeOf(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kInstalled:
      return ExitCode::kInstalled;
    case RunOutcome::kRefusedBusy:
      return ExitCode::kRunBusy;
    case RunOutcome::kStopped:
      return ExitCode::kStopped;
    case RunOutcome::kFailed:
      break;
  }
  return ExitCode::kRunFailed;
}

LRESULT CALLBACK ReportWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_APP_LOG:
      if (lparam != 0) {
        const std::wstring text = TakePostedText(lparam);
        const std::wstring reason = FailureReasonOf(text);
        if (!reason.empty()) g_report.failure_reason = reason;
        WriteRecord(kLogKindLog, text);
      }
      return 0;
    case WM_APP_PROGRESS: {
      std::wstring status = std::to_wstring(wparam);
      if (lparam != 0) status += L" " + TakePostedText(lparam);
      WriteRecord(kLogKindStatus, status);
      return 0;
    }
    case WM_APP_INSTALL_DONE:
      PostQuitMessage(0);
      return 0;
    case WM_APP_CONSOLE_CONTROL:
      WriteRecord(kLogKindNote, ConsoleStopNote(static_cast<ConsoleStop>(lparam)));
      return 0;
    case WM_QUERYENDSESSION:
      // As the wizard does while it installs: the whole process is one run.
      if (!g_session_held) {
        g_session_held = ShutdownBlockReasonCreate(window, kShutdownBlockReason) != FALSE;
      }
      return FALSE;
    case WM_ENDSESSION:
      if (wparam != FALSE) LetUnstoppableChildOutliveTheProcess();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The stop of a console control event. Before the run it keeps the run from
// starting. While the run makes its stop (before its first step) or ends
// (until its thread is joined), RequestRunStop finds no live run and is asked
// again.
ConsoleStop StopForConsole() {
  for (;;) {
    {
      const std::lock_guard<std::mutex> held(g_phase_lock);
      if (g_phase == RunPhase::kBeforeRun) {
        g_stop_before_run = true;
        return ConsoleStop::kBeforeRun;
      }
      if (g_phase == RunPhase::kAfterRun) return ConsoleStop::kAfterRun;
    }
    switch (RequestRunStop()) {
      case StopAnswer::kTaken:
        return ConsoleStop::kTaken;
      case StopAnswer::kKeptForBaseSetup:
        return ConsoleStop::kKeptForBaseSetup;
      case StopAnswer::kKeptForCoreInstaller:
        return ConsoleStop::kKeptForCoreInstaller;
      case StopAnswer::kNoRun:
        Sleep(10);
        break;
    }
  }
}

// Ctrl+C, Ctrl+Break and a console close stop the run the way the window's
// stop does; while a program that changes the machine runs, the stop is kept
// until that program ends. The system ends the process as soon as the handler
// returns from a console close (or logoff, shutdown), so for those it does
// not return: the stopped run removes its workspace, the main thread returns
// and the process exits, or the system's own time limit ends it.
BOOL WINAPI OnConsoleControl(DWORD event) {
  const ConsoleStop stop = StopForConsole();
  PostMessageW(g_report_window, WM_APP_CONSOLE_CONTROL, event, static_cast<LPARAM>(stop));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The system ends the process in a few seconds: a program the run may not
  // stop must not die with it (its job would kill it).
  if (stop == ConsoleStop::kKeptForBaseSetup || stop == ConsoleStop::kKeptForCoreInstaller) {
    LetUnstoppableChildOutliveTheProcess();
  }
  Sleep(INFINITE);
  return TRUE;
}

// Outside the record format: the mode could not start, so no run exists.
ExitCode CannotStart(ExitCode code, const std::wstring& what, DWORD error) {
  ConsoleOutput err;
  OpenConsoleOutput(GetStdHandle(STD_ERROR_HANDLE), err);
  WriteConsoleText(err, what + L" (error " + std::to_wstring(error) + L"); nothing was done\r\n");
  return code;
}

}  // namespace

std::thread StartRunThread(RunResult& result, const InstallOptions& install, RunStart start) {
  return std::thread([&install, &result, start = std::move(start)]() mutable {
    result = RunInstall(install, std::move(start));
  });
}

void SetRunThreadStarter(RunThreadStarter starter) { g_start_run_thread = starter; }

std::wstring ResultText(ExitCode code, const std::wstring& reason) {
  switch (code) {
    case ExitCode::kInstalled:
      return L"安装完成！";
    case ExitCode::kRepairNeeded:
      return L"检测到已有安装指针损坏，需要修复安装；未指定 --repair，本次未做任何更改。加 --repair 重新运行即执行安全修复安装（仍强制校验签名及最低版本下限）。";
    case ExitCode::kRunBusy:
      return L"本用户的另一个安装正在进行，本次未做任何更改。";
    case ExitCode::kStopped:
      return L"安装已按请求停止，请查看日志。";
    case ExitCode::kRunFailed:
    case ExitCode::kNotInstalled:
    case ExitCode::kUsageError:
      break;
  }
  return reason.empty() ? L"安装失败，请查看日志。" : L"安装失败：" + OneLine(reason);
}

std::wstring FailureReasonOf(const std::wstring& line) {
  const std::wstring prefix = L"× 安装中止：";
  return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : std::wstring();
}

ExitCode ReportUsageError(const std::wstring& line) {
  ConsoleOutput err;
  OpenConsoleOutput(GetStdHandle(STD_ERROR_HANDLE), err);
  WriteConsoleText(err, line + L"\r\n");
  return ExitCode::kUsageError;
}

ExitCode ReportHelp() {
  ConsoleOutput out;
  OpenConsoleOutput(GetStdHandle(STD_OUTPUT_HANDLE), out);
  std::wstring text;
  for (const std::wstring& line : HelpLines()) text += line + L"\r\n";
  WriteConsoleText(out, text);
  return ExitCode::kHelpShown;
}

ExitCode ReportVersion() {
  ConsoleOutput out;
  OpenConsoleOutput(GetStdHandle(STD_OUTPUT_HANDLE), out);
  WriteConsoleText(out, VersionLine() + L"\r\n");
  return ExitCode::kHelpShown;
}

ExitCode RunUnattended(HINSTANCE instance, const UnattendedOptions& options) {
  // No box of the system's either: a missing medium or a crash ends with a
  // code instead of waiting for someone to click (the setting is inherited
  // by the programs the run starts).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  OpenConsoleOutput(GetStdHandle(STD_OUTPUT_HANDLE), g_report.logs.out);
  g_report.layout = !options.install.layout_dir.empty();

  WNDCLASSW wc = {};
  wc.lpfnWndProc = ReportWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kReportWindowClass;
  RegisterClassW(&wc);
  // Top-level but never shown: the same receiver of the worker messages as
  // the wizard window, and like it asked before the session ends (a
  // message-only window would not be).
  HWND window = CreateWindowExW(0, kReportWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) {
    return CannotStart(ExitCode::kRunFailed, L"cannot create the report window", GetLastError());
  }
  const ScopeExit destroy([window] { DestroyWindow(window); });
  SetMainWindowHandle(window);
  g_report_window = window;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  // The run lock before anything else is decided: the loser of a race
  // changes nothing, not even a log file, and says so on standard output.
  UserRunLock lock = TakeUserRunLock();
  if (lock.status == RunLockStatus::kBusy) {
    g_report.failure_reason = RunLockRefusal(lock);
    WriteRecord(kLogKindLog, L"× 安装中止：" + g_report.failure_reason);
    WriteRecord(kLogKindStatus, L"0 安装失败，请查看日志。");
    return Finish(ExitCode::kRunBusy);
  }
  if (!options.log_path.empty()) {
    // Readable while it grows, so that a deployment tool can follow it.
    g_report.logs.log_file = CreateLogFile(options.log_path);
    g_report.logs.log_path = options.log_path;
    if (!g_report.logs.log_file) {
      // The command line asked for what cannot be done: as a usage error.
      const DWORD error = GetLastError();
      return ReportUsageError(LogFileUsageError(options.log_path, error));
    }
  }
  g_report.logs.saved = CreateSavedLog(LogStampNow());
  if (!g_report.logs.saved.file)
    WriteRecord(kLogKindLog, SavedLogFailureLine(g_report.logs.saved, L"安装"));

  InstallOptions install = options.install;
  if (!g_report.layout) {  // a kit installs nothing here: no hint, no repair question
    const std::wstring hint = StartupGitHint();
    if (!hint.empty()) WriteRecord(kLogKindLog, hint);
    // The window's repair prompt: --repair answers Yes; without it the answer
    // is No, which starts no run.
    const RepairDecision decision = RepairDecisionFor(InspectRepairGate(), options.install.repair);
    if (!decision.proceed) return Finish(ExitCode::kRepairNeeded);
    install.repair = decision.repair;
  }
  {
    const std::lock_guard<std::mutex> held(g_phase_lock);
    if (g_stop_before_run) return Finish(ExitCode::kStopped);
    g_phase = RunPhase::kRunning;
  }

  RunResult result;
  std::thread worker;
  try {
    worker = g_start_run_thread(
        result, install,
        RunStart{std::move(lock),
                 g_report.logs.saved.file ? g_report.logs.saved.path : std::wstring(), true});
  } catch (const std::system_error& error) {
    // No run exists and none will: a console control event from now on, or
    // one already waiting for the run, finds nothing left to stop.
    {
      const std::lock_guard<std::mutex> held(g_phase_lock);
      g_phase = RunPhase::kAfterRun;
    }
    g_report.failure_reason =
        L"无法启动安装线程（错误 " + std::to_wstring(error.code().value()) + L"）。";
    WriteRecord(kLogKindLog, L"× 安装中止：" + g_report.failure_reason);
    WriteRecord(kLogKindStatus, L"0 安装失败，请查看日志。");
    return Finish(ExitCode::kRunFailed);
  }
  // Ends with the done message, the run's last post, after its workspace is gone.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  worker.join();
  {
    const std::lock_guard<std::mutex> held(g_phase_lock);
    g_phase = RunPhase::kAfterRun;
  }
  if (result.ended_in != nullptr) {
    // The run table's name of the step, for a support reader.
    WriteRecord(kLogKindNote, L"本次运行结束于步骤：" + Utf8ToWide(result.ended_in));
  }
  return Finish(ExitCodeOf(result.outcome));
}

}  // namespace vlm
