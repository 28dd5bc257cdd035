// Asks the installed product's launcher to export its redacted diagnostics bundle.
#pragma once

namespace vlm {

// Worker thread. Posts the success line (on success) and, last, WM_APP_DIAG_DONE.
// While a run of this user is live (the per-user run lock is held), nothing is
// exported: a "! " line, then WM_APP_DIAG_DONE with 2.
void ExportDiagnostics();

}  // namespace vlm
