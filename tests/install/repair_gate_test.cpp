/*
 * Checks in two tables how the state of an installation becomes a question to the user, and how
 * the answer becomes a decision. RepairGateFor maps the state to a gate that says whether consent
 * is needed and for which reason; RepairDecisionFor joins a gate with the user's answer into a
 * proceed and a repair flag. The second test builds its gates by hand, so it doesn't depend on the
 * first function.
 */
#include "install/repair_gate.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

InstalledReleaseState Installed(ReleaseStatus status, const char* reason,
                                const wchar_t* linked = L"", const wchar_t* file_for_folder = L"") {
  InstalledReleaseState state;
  state.status = status;
  state.reason = reason;
  state.linked_folder = linked;
  state.file_for_folder = file_for_folder;
  return state;
}

TEST(RepairGate, OnlyACorruptInstallationWithoutALinkedFolderAsks) {
  struct Case {
    InstalledReleaseState installed;
    bool consent_needed;
    const char* reason;
  };
  // The last two rows are corrupt too, but name a folder path, so the gate must stay silent and
  // its reason empty even though the state carries one.
  const Case cases[] = {
      {Installed(ReleaseStatus::kNotInstalled, "not_installed"), false, ""},
      {Installed(ReleaseStatus::kInstalled, "ok"), false, ""},
      {Installed(ReleaseStatus::kCorrupt, "pointer_invalid"), true, "pointer_invalid"},
      {Installed(ReleaseStatus::kCorrupt, "release_missing"), true, "release_missing"},
      {Installed(ReleaseStatus::kCorrupt, "linked_folder", L"C:\\root\\bin"), false, ""},
      {Installed(ReleaseStatus::kCorrupt, "file_for_folder", L"", L"C:\\root\\releases"), false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed.reason);
    const RepairGate gate = RepairGateFor(c.installed);
    EXPECT_EQ(gate.consent_needed, c.consent_needed);
    EXPECT_EQ(gate.reason, c.reason);
  }
}

TEST(RepairGate, OnlyAConsentToAQuestionProceedsWithRepair) {
  RepairGate asks;
  asks.consent_needed = true;
  asks.reason = "pointer_invalid";
  struct Case {
    RepairGate gate;
    bool consented;
    bool proceed;
    bool repair;
  };
  // A gate that asks nothing lets the run proceed, and consent given without a question must not
  // switch repair on.
  const Case cases[] = {
      {RepairGate{}, false, true, false},
      {RepairGate{}, true, true, false},
      {asks, false, false, false},
      {asks, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gate.consent_needed ? "asks" : "no question") +
                 (c.consented ? ", consented" : ""));
    const RepairDecision decision = RepairDecisionFor(c.gate, c.consented);
    EXPECT_EQ(decision.proceed, c.proceed);
    EXPECT_EQ(decision.repair, c.repair);
  }
}

}  // namespace
}  // namespace vlm
