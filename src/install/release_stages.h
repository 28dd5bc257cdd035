// The release stages of the install run: metadata from the vendor API and
// the two downloads, then the signature gate and the extractor, then the
// release's own core installer and the PATH entry. Each follows the stage
// contract of InstallRunState.
#pragma once

#include <cstdint>
#include <string>

#include "install/run_state.h"

namespace vlm {

// The release metadata and download step: sets release_archive and
// release_signature.
void StepReleaseMetadataAndDownload(InstallRunState& state);
// What the vendor API offers: the release's version (empty when the answer
// names none) and the addresses of its archive and signature.
struct ReleaseOffer {
  std::string version;
  std::string download_url;
  std::string signature_url;
};

// The two halves of the release metadata and download step. The first asks
// the vendor API (progress `band.from`) and refuses an offer older than the
// installed release; false with the run's error message set. The second
// downloads the offer's archive and signature into the workspace (progress
// `band.to`) and sets release_archive and release_signature.
bool FetchReleaseOffer(InstallRunState& state, ReleaseOffer& offer);
void DownloadRelease(InstallRunState& state, const ReleaseOffer& offer);

// The signature gate of the verify and extract step on its own (progress
// `band.from`): release_archive against release_signature and the built-in
// keys.
void StepVerifySignature(InstallRunState& state);

// The verify and extract step: sets entry_point.
void StepVerifyAndExtract(InstallRunState& state);
// The core installer step: sets succeeded.
void StepCoreInstaller(InstallRunState& state);

// How long the extractor and the core installer may run. The run uses these;
// tests pass shorter limits to the stages below to reach the time-outs in
// seconds.
struct ReleaseChildTimeLimits {
  std::uint32_t extractor_ms = 120000;
  std::uint32_t core_installer_ms = 120000;
};
void RunVerifyAndExtractStage(InstallRunState& state, std::uint32_t time_limit_ms);
void RunCoreInstallerStage(InstallRunState& state, std::uint32_t time_limit_ms);

// Logged instead of the PATH success line, followed by the directory, when the
// user's PATH value is left as it is (AddToUserPath).
inline constexpr wchar_t kUserPathHintPrefix[] =
    L"! 提示：用户 PATH 的现有值不是可安全追加的文本，已原样保留；请手动将此目录加入用户 PATH：";

// Logged instead of the PATH success line when the Environment key could not
// be opened or the value not written: the Windows error, what the user can
// do, then the directory.
std::wstring UserPathNotWrittenLine(std::uint32_t error, const std::wstring& directory);

// The vendor API's metadata address.
std::wstring ReleaseMetadataUrl();

}  // namespace vlm
