// Test program: holds what an uninstall must not get past, until it is killed.
//   vlm_life_cycle_holder lock READY_FILE        the user's run lock, as a live run holds it
//   vlm_life_cycle_holder open FILE READY_FILE   FILE open for reading, shared with no one
// Writes READY_FILE once it holds it; exits 1 when it cannot.
#include <windows.h>

#include <string>

#include "platform/handles.h"
#include "platform/run_lock.h"

namespace {

void Ready(const wchar_t* path) {
  const vlm::UniqueFileHandle ready(
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring kind = argc > 1 ? argv[1] : L"";
  if (kind == L"lock" && argc == 3) {
    const vlm::UserRunLock lock = vlm::TakeUserRunLock();
    if (lock.status != vlm::RunLockStatus::kTaken) return 1;
    Ready(argv[2]);
    Sleep(INFINITE);
  }
  if (kind == L"open" && argc == 4) {
    const vlm::UniqueFileHandle held(CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held) return 1;
    Ready(argv[3]);
    Sleep(INFINITE);
  }
  return 2;
}
