#include "install/diagnostics.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>
#include <vector>

#include "messages/worker_protocol.h"
#include "platform/child_process.h"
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

  const ChildProcessResult run = RunChildProcess(
      python, {L"-I", L"-X", L"utf8", L"-B", launcher, L"diag-export", L"--reveal", L"--json"},
      std::nullopt, kExportTimeLimitMs, kExportDrainTimeMs);
  return run.started && !run.timed_out && run.exit_code == 0;
}

}  // namespace

void ExportDiagnostics() {
  bool exported = false;
  try {
    exported = RunLauncherExport();
  } catch (...) {
    // An unexpected error ends the export as a failure, never the program.
    exported = false;
  }
  if (exported) PostLogLine(L"✓ 已导出脱敏诊断包并在资源管理器中打开。");
  PostDiagDone(exported);
}

}  // namespace vlm
