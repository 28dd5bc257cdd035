#include "install/diagnostics.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "install/saved_log_rules.h"
#include "install/saved_logs.h"
#include "json/json_text.h"
#include "messages/worker_protocol.h"
#include "platform/ascii_lower.h"
#include "platform/child_process.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/path.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/product_layout.h"
#include "trust/file_status.h"
#include "trust/python_discovery.h"

namespace vlm {
namespace {

constexpr std::uint32_t kExportTimeLimitMs = 60000;
constexpr std::uint32_t kExportDrainTimeMs = 3000;

// A saved log is a few hundred lines; a larger file is no log of ours.
constexpr std::uint64_t kSavedLogCap = std::uint64_t{4} * 1024 * 1024;

struct ExportOutcome {
  DiagResult result = DiagResult::kUnexpectedError;
  std::uint32_t detail = 0;
  std::wstring attached_log = std::wstring();  // the newest saved log's copy beside the bundle
};

// The newest saved log (ReadNewestSavedLog: a single-link plain file, read
// without following links), redacted (RedactProfilePath), beside the bundle that
// the launcher names in its JSON answer ("bundle"): in the folder that
// --reveal opens. Only into a folder under the install root; the copy's path,
// or empty when there is no saved log, no bundle named there, or the copy
// failed (the export itself stands).
std::wstring AttachNewestSavedLog(const std::string& answer, const std::wstring& install_root) {
  std::string bundle_utf8;
  if (!ExtractJsonString(answer, "bundle", bundle_utf8)) return std::wstring();
  const std::wstring bundle = Utf8ToWide(bundle_utf8);
  const std::size_t cut = bundle.find_last_of(L'\\');
  const std::wstring folder = cut == std::wstring::npos ? std::wstring() : bundle.substr(0, cut);
  const std::wstring root = AsciiLower(Under(install_root, L""));
  if (root.empty() || AsciiLower(Under(folder, L"")).compare(0, root.size(), root) != 0 ||
      folder.find(L"\\..") != std::wstring::npos || IsReparsePoint(folder)) {
    return std::wstring();
  }
  const SavedLogText newest = ReadNewestSavedLog(kSavedLogCap);
  if (newest.path.empty()) return std::wstring();
  const std::wstring copy = Under(
      folder, (L"installer-" + newest.path.substr(newest.path.find_last_of(L'\\') + 1)).c_str());
  const std::string redacted =
      RedactProfilePath(newest.text, WideToUtf8(GetKnownFolderPath(FOLDERID_Profile)));
  return WriteFileNoReparse(copy, redacted) ? copy : std::wstring();
}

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
  return {DiagResult::kExported, 0, AttachNewestSavedLog(run.stdout_bytes, layout.install.root)};
}

}  // namespace

void ExportDiagnostics() {
  ExportOutcome outcome;
  try {
    // Held for the export: the launcher it runs is what a run replaces.
    const UserRunLock lock = TakeUserRunLock();
    if (lock.status == RunLockStatus::kBusy) {
      PostLogLine(
          L"! 本用户的另一个安装或诊断包导出正在进行，暂不导出诊断包；请等待其完成后再试。");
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
  if (!outcome.attached_log.empty()) {
    PostLogLine(L"✓ 诊断包已附上最近一次安装日志（已脱敏）：" + outcome.attached_log);
  }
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
