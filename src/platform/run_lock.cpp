#include "platform/run_lock.h"

#include <sddl.h>

#include <string>

#include "platform/workspace.h"

namespace vlm {

UserRunLock TakeUserRunLock() {
  UserRunLock lock;
  const std::wstring sid = GetCurrentUserSidString();
  if (sid.empty()) return lock;
  const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &raw_descriptor, nullptr)) {
    return lock;
  }
  const UniqueLocalMem descriptor(raw_descriptor);
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), raw_descriptor, FALSE};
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
