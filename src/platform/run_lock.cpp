#include "platform/run_lock.h"

#include <string>

#include "platform/workspace.h"

namespace vlm {

UserRunLock TakeUserRunLock() {
  UserRunLock lock;
  const std::wstring sid = GetCurrentUserSidString();
  if (sid.empty()) return lock;
  const UniqueLocalMem descriptor = SecurityDescriptorFromSddl(L"D:P(A;;GA;;;" + sid + L")");
  if (!descriptor) return lock;
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.get(), FALSE};
  const std::wstring name = L"Global\\VlmVeridodInstallerRun-" + sid;
  UniqueHandle mutex(CreateMutexW(&attributes, FALSE, name.c_str()));
  if (!mutex) return lock;
  const DWORD wait = WaitForSingleObject(mutex.get(), 0);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    lock.mutex.reset(mutex.release());
    lock.status = kRunLockTaken;
  } else if (wait == WAIT_TIMEOUT) {
    lock.status = kRunLockBusy;
  }
  return lock;
}

}  // namespace vlm
