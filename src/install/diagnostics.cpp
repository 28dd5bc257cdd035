#include "install/diagnostics.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "messages/worker_protocol.h"
#include "platform/child_process.h"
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
  int result = kDiagUnexpectedError;
  std::uint32_t exit_code = 0;
};

ExportOutcome RunLauncherExport() {
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (local_app_data.empty()) return {kDiagUnexpectedError};
  const ProductLayout layout = ProductLayoutFor(local_app_data);
  const std::wstring& launcher = layout.install.launcher;
  const std::wstring python = FindTrustedPython(layout.base.directory);
  if (!IsRegularFileFollowingLinks(launcher)) return {kDiagNothingInstalled};
  if (python.empty()) return {kDiagNoTrustedPython};

  const ChildProcessResult run =
      RunIsolatedPython(python, {launcher, L"diag-export", L"--reveal", L"--json"},
                        kExportTimeLimitMs, kExportDrainTimeMs);
  if (!run.started) return {kDiagLauncherNotStarted};
  if (run.timed_out) return {kDiagLauncherTimedOut};
  if (run.exit_code != 0) return {kDiagLauncherFailed, run.exit_code};
  return {kDiagExported};
}

}  // namespace

void ExportDiagnostics() {
  ExportOutcome outcome;
  try {
    // Held for the export: the launcher it runs is what a run replaces.
    const UserRunLock lock = TakeUserRunLock();
    if (lock.status == kRunLockBusy) {
      PostLogLine(L"! 本用户的另一个安装或诊断包导出正在进行，暂不导出诊断包；请等待其完成后再试。");
      PostDiagDone(kDiagRunLive, 0);
      return;
    }
    outcome =
        lock.status == kRunLockTaken ? RunLauncherExport() : ExportOutcome{kDiagLockUnavailable};
  } catch (...) {
    // An unexpected error ends the export as a failure, never the program.
    outcome = ExportOutcome{kDiagUnexpectedError};
  }
  if (outcome.result == kDiagExported) PostLogLine(L"✓ 已导出脱敏诊断包并在资源管理器中打开。");
  PostDiagDone(outcome.result, outcome.exit_code);
}

std::wstring DiagnosticsDoneText(int result, std::uint32_t exit_code) {
  switch (result) {
    case kDiagExported:
    case kDiagRunLive:
      return std::wstring();
    case kDiagNothingInstalled:
      return L"尚未完成安装，暂无可导出的已安装诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case kDiagLockUnavailable:
      return L"无法获取本用户的安装锁，为避免与安装同时进行，本次未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case kDiagNoTrustedPython:
      return L"已安装 Velmora-Veridod，但未找到可信 Python 运行时来运行其诊断导出命令，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case kDiagLauncherNotStarted:
      return L"无法启动已安装产品的诊断导出命令，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case kDiagLauncherTimedOut:
      return L"已安装产品的诊断导出命令在 " + std::to_wstring(kExportTimeLimitMs / 1000) +
             L" 秒内未完成，已被终止，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    case kDiagLauncherFailed:
      return L"已安装产品的诊断导出命令执行失败（退出码 " + std::to_wstring(exit_code) +
             L"），未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
    default:
      return L"导出诊断包时发生意外错误，未导出诊断包；您可以直接复制下方日志窗口内容用于排错。";
  }
}

}  // namespace vlm
