// Classification of what is installed under the install root, read without
// trusting it.
#pragma once

#include <string>

#include "state/version_rules.h"  // the tag and version grammars

namespace vlm {

enum : int {
  kReleaseNotInstalled = 0,
  kReleaseInstalled = 1,
  kReleaseCorrupt = 2,  // inconsistent or refused
};

struct InstalledReleaseState {
  int status = kReleaseNotInstalled;
  std::string installed_version;  // X.Y.Z, set only with kReleaseInstalled
  std::string reason = "not_installed";
};

// Never fails otherwise: every problem is a reason code.
InstalledReleaseState InspectInstalledRelease(const std::wstring& install_root);

}  // namespace vlm
