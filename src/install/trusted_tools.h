// The window's repair pre-check and Git hint, and the run steps that choose
// the trusted ssh-keygen and Python and settle the repair question.
#pragma once

#include "install/run_state.h"

namespace vlm {

struct RepairDecision {
  bool proceed = true;
  bool repair = false;
};

// Window thread: asks before repairing a corrupt installation.
RepairDecision PromptRepairIfCorrupt();

// Window thread: last act of window creation.
void ShowStartupGitHint();

}  // namespace vlm
