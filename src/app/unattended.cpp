#include "app/unattended.h"

#include <string>
#include <system_error>
#include <thread>

#include "app/session_end.h"
#include "app/unattended_log.h"
#include "install/installed_state.h"
#include "install/repair_gate.h"
#include "install/run_install.h"
#include "install/trusted_tools.h"
#include "messages/worker_protocol.h"
#include "platform/console_output.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/run_stop.h"

namespace vlm {
namespace {

constexpr wchar_t kReportWindowClass[] = L"VlmVeridodUnattendedReport";
// Posted by the console control handler, which runs on a thread of its own,
// so that every line is written on the main thread.
// wParam: the control event; lParam: 1 when it stopped the run.
constexpr UINT WM_APP_CONSOLE_CONTROL = WM_APP + 16;

constexpr wchar_t kStopRequested[] =
    L"收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：正在停止安装。";
constexpr wchar_t kStopRefused[] =
    L"收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：当前步骤正在更改本机安装，不能中途停止，将继续运行直至结束。";

struct Report {
  UniqueFileHandle log_file;
  ConsoleOutput out;
};

Report g_report;                 // main thread only
HWND g_report_window = nullptr;  // written before the control handler is installed
bool g_session_held = false;     // main thread only: the shutdown block reason is set

std::wstring Now() {
  SYSTEMTIME utc = {};
  GetSystemTime(&utc);
  return FormatLogTime(
      {utc.wYear, utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds});
}

void WriteRecord(const wchar_t* kind, const std::wstring& text) {
  for (const std::wstring& line : LogRecordLines(Now(), kind, text)) {
    const std::wstring ended = line + L"\r\n";
    if (g_report.log_file) WriteUtf8Text(g_report.log_file.get(), ended);
    WriteConsoleText(g_report.out, ended);
  }
}

std::wstring ResultText(ExitCode code) {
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
    case ExitCode::kUsageError:
      break;
  }
  return L"安装失败，请查看日志。";
}

ExitCode Finish(ExitCode code) {
  WriteRecord(kLogKindResult, std::to_wstring(static_cast<int>(code)) + L" " + ResultText(code));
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
      if (lparam != 0) WriteRecord(kLogKindLog, TakePostedText(lparam));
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
      WriteRecord(kLogKindNote, lparam == 1 ? kStopRequested : kStopRefused);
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

// Ctrl+C, Ctrl+Break and a console close stop the run the way the window's
// stop does; while a program that changes the machine runs, the stop is
// refused and the run goes on. The system ends the process as soon as the
// handler returns from a console close (or logoff, shutdown), so for those it
// does not return: the stopped run removes its workspace, the main thread
// returns and the process exits, or the system's own time limit ends it.
BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool stopped = RequestRunStop();
  PostMessageW(g_report_window, WM_APP_CONSOLE_CONTROL, event, stopped ? 1 : 0);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The system ends the process in a few seconds: a program the run may not
  // stop must not die with it (its job would kill it).
  if (!stopped) LetUnstoppableChildOutliveTheProcess();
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

ExitCode RunUnattended(HINSTANCE instance, const UnattendedOptions& options) {
  // No box of the system's either: a missing medium or a crash ends with a
  // code instead of waiting for someone to click (the setting is inherited
  // by the programs the run starts).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  if (!options.log_path.empty()) {
    // Readable while it grows, so that a deployment tool can follow it.
    g_report.log_file.reset(CreateFileW(options.log_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!g_report.log_file) {
      // The command line asked for what cannot be done: as a usage error.
      const DWORD error = GetLastError();
      return ReportUsageError(LogFileUsageError(options.log_path, error));
    }
  }
  OpenConsoleOutput(GetStdHandle(STD_OUTPUT_HANDLE), g_report.out);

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

  const std::wstring hint = StartupGitHint();
  if (!hint.empty()) WriteRecord(kLogKindLog, hint);
  // The window's repair prompt: --repair answers Yes; without it the answer
  // is No, which starts no run.
  const RepairDecision decision = RepairDecisionFor(InspectRepairGate(), options.install.repair);
  if (!decision.proceed) return Finish(ExitCode::kRepairNeeded);
  InstallOptions install = options.install;
  install.repair = decision.repair;

  RunResult result;
  std::thread worker;
  try {
    worker = std::thread([&install, &result] { result = RunInstall(install); });
  } catch (const std::system_error&) {
    return Finish(ExitCode::kRunFailed);
  }
  // Ends with the done message, the run's last post, after its workspace is gone.
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  worker.join();
  if (result.ended_in != nullptr) {
    // The run table's name of the step, for a support reader.
    WriteRecord(kLogKindNote, L"本次运行结束于步骤：" + Utf8ToWide(result.ended_in));
  }
  return Finish(ExitCodeOf(result.outcome));
}

}  // namespace vlm
