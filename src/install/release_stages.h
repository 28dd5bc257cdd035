// The release stages of the install run: metadata from the vendor API and
// the two downloads, then the signature gate and the extractor, then the
// release's own core installer and the PATH entry. Each follows the stage
// contract of InstallRunState.
#pragma once

#include <string>

#include "install/run_state.h"

namespace vlm {

// Run step 10: progress 60 and 70; sets release_archive and release_signature.
void StepReleaseMetadataAndDownload(InstallRunState& state);
// Run step 11: progress 78 and 85; sets entry_point.
void StepVerifyAndExtract(InstallRunState& state);
// Run step 12: progress 92 and 100; sets succeeded.
void StepCoreInstaller(InstallRunState& state);

// The vendor API's metadata address.
std::wstring ReleaseMetadataUrl();

}  // namespace vlm
