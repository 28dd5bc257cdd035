// The repair gate of a start: whether the installed state lets a run start
// at once or needs the user's consent to a repair first, and what the start
// does with the answer. Pure rules, free of Win32 and of any window, so the
// window's prompt and a start without a window share them; they also build on
// the host.
#pragma once

#include <string>

#include "state/installed_release.h"

namespace vlm {

struct RepairGate {
  // A corrupt installation: a run repairs it only with the user's consent.
  // A linked folder of the layout is corrupt too, but no repair mends it: the
  // run refuses it with its own text, so it needs no consent.
  bool consent_needed = false;
  std::string reason;  // the inspection's reason code, set with consent_needed
};

RepairGate RepairGateFor(const InstalledReleaseState& installed);

struct RepairDecision {
  bool proceed = true;  // the start goes on to a run
  bool repair = false;  // the run may repair a corrupt installation
};

// Without a question: proceed, no repair. With one: only a consent proceeds,
// and then with repair; any other answer starts nothing.
RepairDecision RepairDecisionFor(const RepairGate& gate, bool consented);

}  // namespace vlm
