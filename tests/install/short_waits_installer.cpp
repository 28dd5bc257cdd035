// The wizard with short request wait limits: a 4 s receive time-out and at
// least 1024 bytes in every 4 s of a body, so that window tests of a server
// that stalls, sends endless header lines or trickles end in seconds.
// Everything else is the shipped program's.
#include <windows.h>

#include "app/wizard_window.h"
#include "net/wait_limits.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int nShowCmd) {
  vlm::TransportWaitLimits limits = vlm::CurrentWaitLimits();
  for (vlm::RequestWaitLimits* request : {&limits.api, &limits.download}) {
    request->receive_timeout_ms = 4000;
    request->min_bytes_per_window = 1024;
  }
  vlm::ReplaceWaitLimits(limits);
  return vlm::RunWizard(hInstance, nShowCmd);
}
