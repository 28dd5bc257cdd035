// The unattended run with a worker thread that cannot start
// (app/unattended_seam.h), to show what a console control event does then:
//
//   vlm_unattended_thread_fails.exe --install ... --log FILE
//
// The start writes FILE.starting, waits (at most a minute) until FILE.go
// exists, so that the test's event can come first, and then fails as
// std::thread does when the system cannot make a thread.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <system_error>
#include <vector>

#include "app/command_line.h"
#include "app/unattended.h"
#include "app/unattended_seam.h"
#include "platform/handles.h"

namespace {

std::wstring g_log_path;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::thread FailingStart(vlm::RunResult&, const vlm::InstallOptions&, vlm::RunStart) {
  const vlm::UniqueFileHandle marker(CreateFileW((g_log_path + L".starting").c_str(), GENERIC_WRITE,
                                                 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  for (int i = 0; i < 6000 && !Exists(g_log_path + L".go"); ++i) Sleep(10);
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int) {
  int count = 0;
  LPWSTR* raw = CommandLineToArgvW(GetCommandLineW(), &count);
  if (raw == nullptr) return 2;
  const vlm::UniqueLocalMem owned(raw);
  const vlm::ProcessCommand command =
      vlm::ReadProcessCommand(std::vector<std::wstring>(raw, raw + count));
  if (command.mode != vlm::ProcessMode::kInstall || command.options.log_path.empty()) return 2;
  g_log_path = command.options.log_path;
  vlm::SetRunThreadStarter(FailingStart);
  AttachConsole(ATTACH_PARENT_PROCESS);
  return static_cast<int>(vlm::RunUnattended(hInstance, command.options));
}
