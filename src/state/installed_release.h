// Classification of what is installed under the install root, read without
// trusting it.
#pragma once

#include <string>

#include "state/version_rules.h"  // the tag and version grammars

namespace vlm {

enum class ReleaseStatus {
  kNotInstalled,
  kInstalled,
  kCorrupt,  // inconsistent or refused
};

struct InstalledReleaseState {
  ReleaseStatus status = ReleaseStatus::kNotInstalled;
  std::string installed_version;  // X.Y.Z, set only with kInstalled
  std::string reason = "not_installed";
  // The install root, its releases folder or its bin folder when that is a
  // reparse point: never followed, and no repair can mend it (kCorrupt).
  std::wstring linked_folder;
  // The install root, its releases folder or its bin folder when a file
  // stands where the folder belongs: the core installer could only fail
  // there, and no repair can mend it (status 2).
  std::wstring file_for_folder;
};

// The first of the install root, root\releases and root\bin that is a reparse
// point; empty when none is.
std::wstring FindLinkedInstallFolder(const std::wstring& install_root);

// The first of the install root, root\releases and root\bin that exists and
// is not a folder (a plain file, read-only or not); empty when none is.
std::wstring FindFileForInstallFolder(const std::wstring& install_root);

// Never fails otherwise: every problem is a reason code. A linked folder of
// the layout is refused before anything else ("linked_folder"), then a file
// in a folder's place ("file_for_folder").
InstalledReleaseState InspectInstalledRelease(const std::wstring& install_root);

}  // namespace vlm
