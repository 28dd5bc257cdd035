// Test program: takes the name that the run lock of earlier builds was,
// Global\VlmVeridodInstallerRun-<SID>, first, as any local user could:
//   vlm_run_lock_squatter KIND READY_FILE
// KIND: event, semaphore, denied-mutex (a mutex whose DACL admits no one) or
// held-mutex (a mutex this process owns). Writes READY_FILE once the object
// exists, then waits until it is killed.
#include <windows.h>

#include <cwchar>
#include <string>

#include "platform/handles.h"
#include "platform/security.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring kind = argv[1];
  const std::wstring name = L"Global\\VlmVeridodInstallerRun-" + vlm::GetCurrentUserSidString();
  vlm::UniqueHandle object;
  if (kind == L"event") {
    object.reset(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  } else if (kind == L"semaphore") {
    object.reset(CreateSemaphoreW(nullptr, 1, 1, name.c_str()));
  } else if (kind == L"denied-mutex") {
    const vlm::UniqueLocalMem descriptor = vlm::SecurityDescriptorFromSddl(L"D:P");
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.get(), FALSE};
    object.reset(CreateMutexW(&attributes, FALSE, name.c_str()));
  } else if (kind == L"held-mutex") {
    object.reset(CreateMutexW(nullptr, TRUE, name.c_str()));
  }
  if (!object || GetLastError() == ERROR_ALREADY_EXISTS) return 1;
  const vlm::UniqueFileHandle ready(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ready) return 1;
  for (;;) Sleep(INFINITE);
}
