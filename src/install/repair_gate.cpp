/*
 * Maps an inspected state to a consent question and the answer to a decision; a linked folder or
 * misplaced file asks nothing, because the run refuses it itself.
 */
#include "install/repair_gate.h"

namespace vlm {

RepairGate RepairGateFor(const InstalledReleaseState& installed) {
  RepairGate gate;
  if (installed.status != ReleaseStatus::kCorrupt || !installed.linked_folder.empty() ||
      !installed.file_for_folder.empty()) {
    return gate;
  }
  gate.consent_needed = true;
  gate.reason = installed.reason;
  return gate;
}

RepairDecision RepairDecisionFor(const RepairGate& gate, bool consented) {
  RepairDecision decision;
  if (!gate.consent_needed) return decision;
  decision.proceed = consented;
  decision.repair = consented;
  return decision;
}

}  // namespace vlm
