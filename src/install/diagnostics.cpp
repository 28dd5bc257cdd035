#include "install/diagnostics.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "messages/worker_protocol.h"
#include "platform/child_process.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "trust/file_status.h"
#include "trust/python_discovery.h"

namespace vlm {
namespace {

constexpr std::uint32_t kExportTimeLimitMs = 60000;
constexpr std::uint32_t kExportDrainTimeMs = 3000;

bool RunLauncherExport() {
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (local_app_data.empty()) return false;
  const std::wstring launcher = local_app_data + L"\\Velmora-Veridod\\bin\\vlm_launcher.py";
  const std::wstring python = FindTrustedPython(local_app_data + L"\\Programs\\Velmora");
  if (python.empty()) return false;
  if (!IsRegularFileFollowingLinks(launcher)) return false;

  return RunIsolatedPython(python, {launcher, L"diag-export", L"--reveal", L"--json"},
                           kExportTimeLimitMs, kExportDrainTimeMs)
      .Succeeded();
}

}  // namespace

void ExportDiagnostics() {
  bool exported = false;
  try {
    // Held for the export: the launcher it runs is what a run replaces.
    const UserRunLock lock = TakeUserRunLock();
    if (lock.status == kRunLockBusy) {
      PostLogLine(L"! 本用户的另一个安装向导窗口正在安装，暂不导出诊断包；请等待安装结束后再试。");
      PostDiagRefused();
      return;
    }
    exported = lock.status == kRunLockTaken && RunLauncherExport();
  } catch (...) {
    // An unexpected error ends the export as a failure, never the program.
    exported = false;
  }
  if (exported) PostLogLine(L"✓ 已导出脱敏诊断包并在资源管理器中打开。");
  PostDiagDone(exported);
}

}  // namespace vlm
