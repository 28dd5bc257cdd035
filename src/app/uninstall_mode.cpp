#include "app/uninstall_mode.h"

#include <mutex>
#include <string>
#include <vector>

#include "app/run_log.h"
#include "app/unattended_log.h"
#include "install/run_install.h"
#include "install/saved_logs.h"
#include "install/uninstall.h"
#include "platform/console_output.h"
#include "platform/handles.h"
#include "platform/run_lock.h"

namespace vlm {
namespace {

constexpr wchar_t kBoxCaption[] = L"卸载 Velmora-Veridod";
constexpr wchar_t kQuestion[] =
    L"确定要从这台电脑卸载 Velmora-Veridod 吗？\r\n\r\n"
    L"将删除安装程序安装的文件、用户 PATH 中的 CLI 目录和 Windows 已安装程序列表中的条目。"
    L"开源底座 Velmora、安装日志，以及安装后修改过或新添加的文件都会保留。";
constexpr wchar_t kFailurePrefix[] = L"× 卸载中止：";

struct Report {
  std::mutex lock;  // the console control handler writes a note from its own thread
  RunLogOutputs logs;
  std::wstring failure_reason;
  bool logs_made = false;             // under lock
  std::vector<std::wstring> pending;  // under lock: notes from before the log files
};

Report g_report;
UninstallStop g_stop;

void WriteRecordLocked(const wchar_t* kind, const std::wstring& text) {
  WriteRunRecord(g_report.logs, kind, text);
}

void WriteRecord(const wchar_t* kind, const std::wstring& text) {
  const std::lock_guard<std::mutex> held(g_report.lock);
  WriteRecordLocked(kind, text);
}

// A note of the console control handler: kept until the log files exist (the
// question comes before the run lock and the logs), so they have it too.
void WriteNote(const std::wstring& text) {
  const std::lock_guard<std::mutex> held(g_report.lock);
  if (g_report.logs_made) {
    WriteRecordLocked(kLogKindNote, text);
  } else {
    g_report.pending.push_back(text);
  }
}

void LogsMade() {
  const std::lock_guard<std::mutex> held(g_report.lock);
  g_report.logs_made = true;
  for (const std::wstring& note : g_report.pending) WriteRecordLocked(kLogKindNote, note);
  g_report.pending.clear();
}

void WriteLine(const std::wstring& line) {
  if (line.compare(0, std::wstring(kFailurePrefix).size(), kFailurePrefix) == 0) {
    g_report.failure_reason = line.substr(std::wstring(kFailurePrefix).size());
  }
  WriteRecord(kLogKindLog, line);
}

ExitCode Finish(ExitCode code) {
  WriteRecord(kLogKindResult, std::to_wstring(static_cast<int>(code)) + L" " +
                                  UninstallResultText(code, g_report.failure_reason));
  ReportIncompleteLogs(g_report.logs);
  return code;
}

// Ctrl+C, Ctrl+Break and a console close stop the uninstall only before
// removal begins; once it removes, it goes on to its end. The system ends the
// process as soon as the handler returns from a console close, so for that
// it does not return.
BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool taken = RequestUninstallStop(g_stop);
  WriteNote(std::wstring(L"收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：") +
            (taken ? L"将在删除开始前停止卸载。" : L"删除已经开始，卸载将进行到结束。"));
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  Sleep(INFINITE);
  return TRUE;
}

// The outcome box of the interactive form.
void ShowOutcome(bool interactive, ExitCode code, int kept) {
  if (!interactive) return;
  std::wstring text;
  UINT icon = MB_ICONINFORMATION;
  switch (code) {
    case ExitCode::kInstalled:
      text = L"Velmora-Veridod 已卸载。";
      if (kept > 0) {
        text += L"\r\n保留了 " + std::to_wstring(kept) + L" 个文件或链接，日志中列出了它们及原因。";
      }
      break;
    case ExitCode::kNotInstalled:
      text = L"未找到 Velmora-Veridod 的安装，未做任何更改。";
      break;
    default:
      icon = MB_ICONERROR;
      text = UninstallResultText(code, g_report.failure_reason);
      break;
  }
  if (g_report.logs.saved.file) text += L"\r\n\r\n日志：" + g_report.logs.saved.path;
  MessageBoxW(nullptr, text.c_str(), kBoxCaption, MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace

std::wstring UninstallResultText(ExitCode code, const std::wstring& reason) {
  switch (code) {
    case ExitCode::kInstalled:
      return L"卸载完成。";
    case ExitCode::kStopped:
      return L"卸载已按请求停止，未做任何更改。";
    case ExitCode::kNotInstalled:
      return L"未找到 Velmora-Veridod 的安装，未做任何更改。";
    case ExitCode::kRunBusy:
      return L"本用户的另一个安装正在进行，本次未做任何更改。";
    default:
      break;
  }
  return reason.empty() ? L"卸载失败，请查看日志。" : L"卸载失败：" + OneLine(reason);
}

ExitCode RunUninstallMode(const UnattendedOptions& options) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  OpenConsoleOutput(GetStdHandle(STD_OUTPUT_HANDLE), g_report.logs.out);
  // From the start: a stop while the question is up is a stop before removal.
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  if (options.interactive &&
      MessageBoxW(nullptr, kQuestion, kBoxCaption,
                  MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) != IDYES) {
    return ExitCode::kStopped;
  }

  // The run lock before anything else: the loser changes nothing, not even a log file.
  const UserRunLock lock = TakeUserRunLock();
  if (lock.status == RunLockStatus::kBusy) {
    LogsMade();  // none: the console has it
    WriteLine(kFailurePrefix + RunLockRefusal(lock));
    const ExitCode code = Finish(ExitCode::kRunBusy);
    ShowOutcome(options.interactive, code, 0);
    return code;
  }
  if (!options.log_path.empty()) {
    g_report.logs.log_path = options.log_path;
    g_report.logs.log_file = CreateLogFile(options.log_path);
    if (!g_report.logs.log_file) {
      const DWORD error = GetLastError();
      return ReportUsageError(LogFileUsageError(options.log_path, error));
    }
  }
  g_report.logs.saved = CreateSavedUninstallLog(LogStampNow());
  LogsMade();
  if (!g_report.logs.saved.file) {
    WriteLine(SavedLogFailureLine(g_report.logs.saved, L"卸载"));
  }
  ExitCode code = ExitCode::kRunFailed;
  UninstallResult result;
  if (lock.status != RunLockStatus::kTaken) {
    WriteLine(kFailurePrefix + RunLockRefusal(lock));
  } else {
    result = RunUninstall(WriteLine, g_stop);
    switch (result.outcome) {
      case UninstallOutcome::kRemoved:
        code = ExitCode::kInstalled;
        break;
      case UninstallOutcome::kNotInstalled:
        code = ExitCode::kNotInstalled;
        break;
      case UninstallOutcome::kStopped:
        code = ExitCode::kStopped;
        break;
      case UninstallOutcome::kFailed:
        break;
    }
  }
  if (code != ExitCode::kInstalled && code != ExitCode::kNotInstalled && g_report.logs.saved.file) {
    WriteLine(L"本次卸载日志已保存：" + g_report.logs.saved.path);
  }
  Finish(code);
  ShowOutcome(options.interactive, code, result.kept);
  return code;
}

}  // namespace vlm
