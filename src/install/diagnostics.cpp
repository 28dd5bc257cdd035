#include "install/diagnostics.h"

#include "app/worker_protocol.h"

namespace vlm {

// The launcher run needs the trusted-Python search of the trust chain; until
// it is in the build no bundle can be exported, which the window reports.
void ExportDiagnostics() { PostDiagDone(false); }

}  // namespace vlm
