/*
 * Chooses the ssh-keygen and the Python of an install run, and words the startup hint about Git
 * for Windows. Both steps post progress, run a search, log the checks that could not finish, and
 * then either set the error message or log the path found. The Python step reads base_directory
 * and base_installed, so both must be settled before it.
 */
#include "install/trusted_tools.h"

#include <vector>

#include "messages/worker_protocol.h"
#include "state/product_layout.h"
#include "trust/python_discovery.h"
#include "trust/tool_discovery.h"

namespace vlm {

std::wstring StartupGitHint() {
  if (IsGitForWindowsPresent()) return std::wstring();
  return L"! 未检测到 Git for Windows（派单前建议安装：winget install --id Git.Git -e --source winget）";
}

void StepTrustedSshKeygen(InstallRunState& state) {
  PostProgress(state.band.from, L"正在校验可信 ssh-keygen.exe...");
  std::vector<UnfinishedCheck> unfinished;
  state.ssh_keygen_path = FindTrustedSshKeygen(unfinished);
  // Posted before the result is judged, so the log shows these reasons even when the step fails.
  for (const UnfinishedCheck& check : unfinished) {
    PostLogLine(L"! ssh-keygen 自检未能完成（" + check.program + L"）：" + check.words);
  }
  if (state.ssh_keygen_path.empty()) {
    state.error_message =
        L"未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。";
    return;
  }
  PostLogLine(L"✓ 可信 ssh-keygen 已通过正负双向量自检：" + state.ssh_keygen_path);
}

// `python_just_written` needs both a base product installed by this run and a found path spelled
// exactly as its layout gives it; a Python found elsewhere leaves it false.
void StepTrustedPython(InstallRunState& state) {
  PostProgress(state.band.from, L"正在定位可信 Python 运行时...");
  std::vector<UnfinishedCheck> unfinished;
  std::vector<std::wstring> held_start_lines;
  state.python_path =
      FindTrustedPython(state.base_directory, state.base_installed, unfinished, held_start_lines);
  for (const std::wstring& line : held_start_lines) PostLogLine(line);
  for (const UnfinishedCheck& check : unfinished) {
    PostLogLine(L"! Python 版本探测未能完成（" + check.program + L"）：" + check.words);
  }
  if (state.python_path.empty()) {
    state.error_message =
        L"未找到可用 Python 3.9+（请先安装 Velmora 底座以复用其内置 Python 3.12）。";
    return;
  }
  // The base product's runtime that this run's setup program has just written.
  state.python_just_written =
      state.base_installed && state.python_path == BaseProductLayoutAt(state.base_directory).python;
  PostLogLine(L"✓ 已定位 Python 运行时：" + state.python_path);
}

}  // namespace vlm
