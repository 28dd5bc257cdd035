#include "app/repair_prompt.h"

#include <windows.h>

#include "install/installed_state.h"

namespace vlm {

RepairDecision PromptRepairIfCorrupt(HWND owner) {
  const RepairGate gate = InspectRepairGate();
  if (!gate.consent_needed) return RepairDecisionFor(gate, false);
  const int answer = MessageBoxW(owner,
                                 L"检测到已有信箱安装指针损坏（可能因杀软误删或中断所致）。\n\n"
                                 L"是否执行安全修复安装？（仍强制校验签名及最低版本下限）\n\n"
                                 L"选「是」：重新下载并校验当前发行包，用它替换损坏的安装。\n"
                                 L"选「否」：不做任何更改，本次不安装。",
                                 L"修复损坏安装", MB_ICONWARNING | MB_YESNO);
  return RepairDecisionFor(gate, answer == IDYES);
}

}  // namespace vlm
