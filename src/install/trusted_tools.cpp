#include "install/trusted_tools.h"

namespace vlm {

// The installed-state inspection and the Git presence test arrive with the
// trust chain; until then the pre-check lets every start through unchanged
// and the window shows no hint.
RepairDecision PromptRepairIfCorrupt() { return RepairDecision{}; }

void ShowStartupGitHint() {}

}  // namespace vlm
