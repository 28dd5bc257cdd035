// The per-user run lock: a named mutex in the global namespace whose name
// carries the user's SID, so that one run at a time is live across all of
// that user's sessions and windows.
#pragma once

#include <windows.h>

#include "platform/handles.h"

namespace vlm {

struct ReleaseMutexCloser {
  void operator()(HANDLE mutex) const {
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }
};
// A mutex owned by the thread that took it; released and closed on that thread.
using OwnedMutex = UniqueResource<HANDLE, nullptr, ReleaseMutexCloser>;

enum : int {
  kRunLockTaken = 0,
  kRunLockBusy = 1,         // another run of this user holds it
  kRunLockUnavailable = 2,  // the SID, the descriptor or the mutex could not be had
};

struct UserRunLock {
  int status = kRunLockUnavailable;
  OwnedMutex mutex;  // set only with kRunLockTaken
};

// Takes the lock without waiting. The mutex is created with a DACL that
// admits only the current user; a mutex abandoned by a killed run is taken
// over. The calling thread owns the lock until `mutex` is reset on it.
UserRunLock TakeUserRunLock();

}  // namespace vlm
