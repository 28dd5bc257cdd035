#include "install/diagnostics.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "messages/worker_protocol.h"
#include "platform/child_process.h"
#include "platform/failure_words.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "state/product_layout.h"
#include "trust/file_status.h"
#include "trust/python_discovery.h"

namespace vlm {
namespace {

constexpr std::uint32_t kExportTimeLimitMs = 60000;
constexpr std::uint32_t kExportDrainTimeMs = 3000;

struct ExportOutcome {
  DiagResult result = DiagResult::kUnexpectedError;
  std::uint32_t detail = 0;
};

ExportOutcome RunLauncherExport() {
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (local_app_data.empty()) return {DiagResult::kUnexpectedError};
  const ProductLayout layout = ProductLayoutFor(local_app_data);
  const std::wstring& launcher = layout.install.launcher;
  const std::wstring python = FindTrustedPython(layout.base.directory);
  if (!IsRegularFileFollowingLinks(launcher)) return {DiagResult::kNothingInstalled};
  if (python.empty()) return {DiagResult::kNoTrustedPython};

  const ChildProcessResult run =
      RunIsolatedPython(python, {launcher, L"diag-export", L"--reveal", L"--json"},
                        kExportTimeLimitMs, kExportDrainTimeMs);
  if (!run.started) return {DiagResult::kLauncherNotStarted, run.start_error};
  if (run.timed_out) return {DiagResult::kLauncherTimedOut};
  if (run.exit_code != 0) return {DiagResult::kLauncherFailed, run.exit_code};
  return {DiagResult::kExported};
}

}  // namespace

void ExportDiagnostics() {
  ExportOutcome outcome;
  try {
    // Held for the export: the launcher it runs is what a run replaces.
    const UserRunLock lock = TakeUserRunLock();
    if (lock.status == RunLockStatus::kBusy) {
      PostLogLine(L"! 本用户的另一个安装向导窗口正在安装，暂不导出诊断包；请等待安装结束后再试。");
      PostDiagDone(static_cast<int>(DiagResult::kRunLive), 0);
      return;
    }
    outcome = lock.status == RunLockStatus::kTaken
                  ? RunLauncherExport()
                  : ExportOutcome{DiagResult::kLockUnavailable, lock.error};
  } catch (...) {
    // An unexpected error ends the export as a failure, never the program.
    outcome = ExportOutcome{DiagResult::kUnexpectedError};
  }
  if (outcome.result == DiagResult::kExported)
    PostLogLine(L"✓ 已导出脱敏诊断包并在资源管理器中打开。");
  PostDiagDone(static_cast<int>(outcome.result), outcome.detail);
}

std::wstring DiagnosticsDoneText(DiagResult result, std::uint32_t detail) {
  switch (result) {
    case DiagResult::kExported:
    case DiagResult::kRunLive:
      return std::wstring();
    case DiagResult::kNothingInstalled:
      return L"尚未完成安装，暂无可导出的已安装诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kLockUnavailable:
      return L"无法获取本用户的安装锁，为避免与安装同时进行，本次未导出诊断包" +
             RunLockUnavailableDetail(detail, std::wstring()) +
             L"；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kNoTrustedPython:
      return L"已安装 Velmora-Veridod，但未找到可信 Python 运行时来运行其诊断导出命令，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kLauncherNotStarted:
      return L"无法启动已安装产品的诊断导出命令（" +
             WindowsErrorWords(detail, SystemErrorMessage(detail)) +
             L"），未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kLauncherTimedOut:
      return L"已安装产品的诊断导出命令在 " + std::to_wstring(kExportTimeLimitMs / 1000) +
             L" 秒内未完成，已被终止，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kLauncherFailed:
      return L"已安装产品的诊断导出命令执行失败（退出码 " + std::to_wstring(detail) +
             L"），未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case DiagResult::kUnexpectedError:
      break;
  }
  return L"导出诊断包时发生意外错误，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
}

}  // namespace vlm
