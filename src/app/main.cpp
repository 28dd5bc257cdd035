// Process entry: the console self-test with "--selftest", the unattended run
// with "--install" (or the offline kit's "--layout"), the uninstall with "--uninstall", the
// wizard otherwise.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/unattended.h"
#include "app/uninstall_mode.h"
#include "app/wizard_window.h"
#include "net/secure_session.h"
#include "platform/handles.h"
#include "selftest/selftest.h"

namespace {

// A command line that cannot be split has no argument with a meaning.
vlm::ProcessCommand ReadCommand() {
  int count = 0;
  LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &count);
  if (raw == nullptr) return vlm::ProcessCommand();
  const vlm::UniqueLocalMem owned(raw);
  return vlm::ReadProcessCommand(std::vector<std::wstring>(raw, raw + count));
}

}  // namespace

// The parameters are named as winbase.h declares them.
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nShowCmd) {
  const vlm::ProcessCommand command = ReadCommand();
  switch (command.mode) {
    case vlm::ProcessMode::kSelftest:
      AttachConsole(ATTACH_PARENT_PROCESS);
      return vlm::RunSelfTest();
    case vlm::ProcessMode::kHelp:
      AttachConsole(ATTACH_PARENT_PROCESS);
      return static_cast<int>(vlm::ReportHelp());
    case vlm::ProcessMode::kVersion:
      AttachConsole(ATTACH_PARENT_PROCESS);
      return static_cast<int>(vlm::ReportVersion());
    case vlm::ProcessMode::kUsageError:
      AttachConsole(ATTACH_PARENT_PROCESS);
      return static_cast<int>(vlm::ReportUsageError(command.usage_error));
    case vlm::ProcessMode::kInstall:
    case vlm::ProcessMode::kLayout:
    case vlm::ProcessMode::kUninstall:
    case vlm::ProcessMode::kWizard:
      break;
  }
  // The certificate stores load while the window is idle or the run's first
  // stages work; no run waits for them.
  vlm::StartLoadingCertificateChecks();
  if (command.mode == vlm::ProcessMode::kInstall || command.mode == vlm::ProcessMode::kLayout) {
    AttachConsole(ATTACH_PARENT_PROCESS);
    return static_cast<int>(vlm::RunUnattended(hInstance, command.options));
  }
  if (command.mode == vlm::ProcessMode::kUninstall) {
    AttachConsole(ATTACH_PARENT_PROCESS);
    return static_cast<int>(vlm::RunUninstallMode(command.options));
  }
  return vlm::RunWizard(hInstance, nShowCmd);
}
