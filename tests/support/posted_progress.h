// Progress messages that a download posted to a window of this thread, taken
// off the queue and freed. Test and benchmark code.
#pragma once

#include <windows.h>

#include "messages/worker_protocol.h"

namespace vlm::test {

// Returns how many there were.
inline int DrainProgressMessages() {
  int count = 0;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, WM_APP_PROGRESS, WM_APP_PROGRESS, PM_REMOVE)) {
    TakePostedText(msg.lParam);
    ++count;
  }
  return count;
}

}  // namespace vlm::test
