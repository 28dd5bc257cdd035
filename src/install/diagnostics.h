// Asks the installed product's launcher to export its redacted diagnostics bundle.
#pragma once

namespace vlm {

// Worker thread. Posts the success line (on success) and, last, WM_APP_DIAG_DONE.
void ExportDiagnostics();

}  // namespace vlm
