// Process entry: the console self-test with "--selftest", the wizard otherwise.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/wizard_window.h"
#include "platform/handles.h"
#include "selftest/selftest.h"

namespace {

bool SelftestRequested() {
  int count = 0;
  LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &count);
  if (raw == nullptr) return false;
  const vlm::UniqueLocalMem owned(raw);
  return vlm::HasSelftestSwitch(std::vector<std::wstring>(raw, raw + count));
}

}  // namespace

// The parameters are named as winbase.h declares them.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nShowCmd) {
  if (SelftestRequested()) {
    AttachConsole(ATTACH_PARENT_PROCESS);
    return vlm::RunSelfTest();
  }
  return vlm::RunWizard(hInstance, nShowCmd);
}
