#include "install/trusted_tools.h"

#include <windows.h>
#include <shlobj.h>

#include "build_constants.h"
#include "install/run_install.h"
#include "messages/worker_protocol.h"
#include "platform/file_helpers.h"
#include "platform/system_facts.h"
#include "state/installed_release.h"
#include "trust/python_discovery.h"
#include "trust/tool_discovery.h"

namespace vlm {
namespace {

std::wstring LinkedFolderMessage(const std::wstring& folder) {
  return L"安装目录 " + folder + L" 是链接（重解析点），必须是普通文件夹；请移除该链接后重试。";
}

}  // namespace

RepairDecision PromptRepairIfCorrupt() {
  RepairDecision decision;
  const std::wstring local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  // Without the folder there is nothing to inspect; the run itself reports it.
  if (local_app_data.empty()) return decision;
  const InstalledReleaseState state =
      InspectInstalledRelease(local_app_data + L"\\Velmora-Veridod");
  // A linked folder is no repair case: the run refuses it with its own text.
  if (state.status != kReleaseCorrupt || !state.linked_folder.empty()) return decision;

  const int answer = MessageBoxW(MainWindowHandle(),
                                 L"检测到已有信箱安装指针损坏（可能因杀软误删或中断所致）。\n\n"
                                 L"是否执行安全修复安装？（仍强制校验签名及最低版本下限）",
                                 L"修复损坏安装", MB_ICONWARNING | MB_YESNO);
  decision.proceed = answer == IDYES;
  decision.repair = decision.proceed;
  return decision;
}

void StepTrustedSshKeygen(InstallRunState& state) {
  PostProgress(StepProgressBand(StepTrustedSshKeygen).from, L"正在校验可信 ssh-keygen.exe...");
  state.ssh_keygen_path = FindTrustedSshKeygen();
  if (state.ssh_keygen_path.empty()) {
    state.error_message =
        L"未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。";
    return;
  }
  PostLogLine(L"✓ 可信 ssh-keygen 已通过正负双向量自检：" + state.ssh_keygen_path);
}

void StepInstalledStateAndRepair(InstallRunState& state) {
  state.installed = InspectInstalledRelease(state.install_root);
  if (!state.installed.linked_folder.empty()) {
    state.error_message = LinkedFolderMessage(state.installed.linked_folder);
    return;
  }
  if (state.installed.status == kReleaseCorrupt) {
    if (!state.repair) {
      state.error_message =
          L"检测到已有安装指针损坏（" + Utf8ToWide(state.installed.reason) +
          L"）[corrupt_installed_release]。请重新点击安装并在弹窗中确认「修复损坏安装」。";
      return;
    }
    PostLogLine(std::wstring(L"! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v") +
                kMinReleaseVersion + L"）。");
    state.allow_downgrade = true;
    return;
  }
  if (state.installed.status == kReleaseInstalled && state.repair) {
    PostLogLine(L"! 现有安装 v" + Utf8ToWide(state.installed.installed_version) +
                L" 完好，已忽略修复降级标志。");
  }
}

void StepTrustedPython(InstallRunState& state) {
  PostProgress(StepProgressBand(StepTrustedPython).from, L"正在定位可信 Python 运行时...");
  state.python_path = FindTrustedPython(state.base_directory, state.base_installed);
  if (state.python_path.empty()) {
    state.error_message =
        L"未找到可用 Python 3.9+（请先安装 Velmora 底座以复用其内置 Python 3.12）。";
    return;
  }
  PostLogLine(L"✓ 已定位 Python 运行时：" + state.python_path);
}

void StepInstallFoldersPlain(InstallRunState& state) {
  const std::wstring linked = FindLinkedInstallFolder(state.install_root);
  if (!linked.empty()) state.error_message = LinkedFolderMessage(linked);
}

void PostInstalledStateAfterFailure(const std::wstring& install_root) {
  const InstalledReleaseState now = InspectInstalledRelease(install_root);
  if (now.status == kReleaseInstalled) {
    PostLogLine(L"! 安装内核失败后，当前生效的安装为 v" + Utf8ToWide(now.installed_version) +
                L"（完好）。");
  } else if (now.status == kReleaseCorrupt) {
    PostLogLine(L"! 安装内核失败后，现有安装已不完整，下次运行安装向导时需要修复安装。");
  } else {
    PostLogLine(L"! 安装内核失败后，本机仍没有已安装的版本。");
  }
}

}  // namespace vlm
