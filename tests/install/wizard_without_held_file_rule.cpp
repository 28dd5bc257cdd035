// The wizard with the held-file rule switched off (platform/held_files_seam.h):
// the scanner suite runs it to show what a real-time scanner does to a run
// without the rule.
#include <windows.h>

#include "app/wizard_window.h"
#include "platform/held_files_seam.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nShowCmd) {
  vlm::SetHeldFileRuleEnabled(false);
  return vlm::RunWizard(hInstance, nShowCmd);
}
