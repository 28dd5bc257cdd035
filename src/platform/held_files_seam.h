// Test code only: switches the held-file rule (platform/held_files.h) off for
// the whole process, so a test can show what the run does without it. With the
// rule off every operation is attempted once and nothing waits.
#pragma once

namespace vlm {

void SetHeldFileRuleEnabled(bool enabled);

}  // namespace vlm
