// The base product stage: makes sure Velmora is installed, running only the
// one pinned setup program, taken from a local file or the pinned download.
#pragma once

#include <cstdint>
#include <string>

#include "install/run_state.h"

namespace vlm {

// What the stage accepts and how long the setup program may run. The run uses
// the build's pinned values; tests pass others to reach checks that the
// pinned program cannot fail (equal digests imply equal sizes) and to keep a
// time-out test short.
struct BaseSetupPolicy {
  std::string sha256;      // 64 lower-case hex digits
  std::uint64_t size = 0;  // bytes; also required of the download's length
  std::uint32_t time_limit_ms = 300000;
};

BaseSetupPolicy PinnedBaseSetupPolicy();

// The pinned download location on the release-hosting main host.
std::wstring PinnedBaseSetupUrl();

// Steps 25 and 40 of the stage: the setup program from the local file
// (options.base_setup_path) or the pinned download, copied into the
// workspace and checked against the policy's digest and size. Returns the
// checked copy's path, or an empty path with the run's error message set.
std::wstring ObtainBaseSetup(InstallRunState& state, const BaseSetupPolicy& policy);

// The base product step with the pinned policy.
void StepBaseProduct(InstallRunState& state);
void RunBaseProductStage(InstallRunState& state, const BaseSetupPolicy& policy);

}  // namespace vlm
