/*
 * Turns what is found under the install root into a question, an error message or a log line. The
 * start's question and the run's step both pass a fresh InspectInstalledRelease through
 * RepairGateFor, so one rule decides both. A step that must stop the run fills state.error_message
 * and returns. The folder check comes twice, with the inspection and again just before the core
 * installer, since folders can change in between.
 */
#include "install/installed_state.h"

#include "build_constants.h"
#include "messages/worker_protocol.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/installed_release.h"
#include "state/product_layout.h"

namespace vlm {
namespace {

std::wstring LinkedFolderMessage(const std::wstring& folder) {
  return L"安装目录 " + folder + L" 是链接（重解析点），必须是普通文件夹；请移除该链接后重试。";
}

std::wstring FileForFolderMessage(const std::wstring& folder) {
  return L"安装目录 " + folder + L" 是一个文件，必须是普通文件夹；请将该文件移走后重试。";
}

// The layout's folders as the core installer needs them: neither a link nor
// a file where a folder belongs. False with the run's error message set.
bool LayoutFoldersPlain(InstallRunState& state, const std::wstring& linked,
                        const std::wstring& file) {
  // A link is reported ahead of a file, so the run shows one message even when both are found.
  if (!linked.empty()) {
    state.error_message = LinkedFolderMessage(linked);
  } else if (!file.empty()) {
    state.error_message = FileForFolderMessage(file);
  }
  return linked.empty() && file.empty();
}

}  // namespace

RepairGate InspectRepairGate() {
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (local_app_data.empty()) return RepairGate{};
  return RepairGateFor(InspectInstalledRelease(ProductLayoutFor(local_app_data).install.root));
}

void StepInstalledStateAndRepair(InstallRunState& state) {
  state.installed = InspectInstalledRelease(state.install_root);
  // Comes before the repair gate: consent to a repair does not get a run past a linked folder.
  if (!LayoutFoldersPlain(state, state.installed.linked_folder, state.installed.file_for_folder)) {
    return;
  }
  const RepairGate gate = RepairGateFor(state.installed);
  if (gate.consent_needed) {
    // The state was read anew, so damage that appeared after InspectRepairGate asked still stops
    // here without consent.
    if (!state.options.repair) {
      state.error_message =
          L"检测到已有安装指针损坏（" + Utf8ToWide(gate.reason) +
          L"）[corrupt_installed_release]。请重新点击安装并在弹窗中确认「修复损坏安装」。";
      return;
    }
    PostLogLine(std::wstring(L"! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v") +
                kMinReleaseVersion + L"）。");
    // Reached only with a corrupt installation and consent; the repair option on an intact one is
    // logged below and leaves this flag alone.
    state.allow_downgrade = true;
    return;
  }
  if (state.installed.status == ReleaseStatus::kInstalled && state.options.repair) {
    PostLogLine(L"! 现有安装 v" + Utf8ToWide(state.installed.installed_version) +
                L" 完好，已忽略修复降级标志。");
  }
}

void StepInstallFoldersPlain(InstallRunState& state) {
  const std::wstring linked = FindLinkedInstallFolder(state.install_root);
  LayoutFoldersPlain(
      state, linked,
      linked.empty() ? FindFileForInstallFolder(state.install_root) : std::wstring());
}

void PostInstalledStateAfterFailure(const std::wstring& install_root) {
  const InstalledReleaseState now = InspectInstalledRelease(install_root);
  if (now.status == ReleaseStatus::kInstalled) {
    // The parentheses build a std::wstring first; the other branches join two plain arrays, which
    // needs the explicit conversion.
    PostLogLine(kAfterCoreInstallerLead +
                (L"当前生效的安装为 v" + Utf8ToWide(now.installed_version) + L"（完好）。"));
  } else if (now.status == ReleaseStatus::kCorrupt) {
    PostLogLine(std::wstring(kAfterCoreInstallerLead) +
                L"现有安装已不完整，下次运行安装向导时需要修复安装。");
  } else {
    PostLogLine(std::wstring(kAfterCoreInstallerLead) + L"本机仍没有已安装的版本。");
  }
}

}  // namespace vlm
