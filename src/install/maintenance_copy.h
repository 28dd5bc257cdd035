// The maintenance copy: the wizard's own executable kept in the installer's
// folder (InstallerFolderPath()\maintenance\Velmora-Veridod-Installer.exe),
// which the installed-programs entry names to uninstall with. Each
// successful run puts its own image there, so the copy always understands the
// inventory the last run wrote.
#pragma once

#include <cstdint>
#include <string>

#include "install/run_state.h"

namespace vlm {

// The copy's path (and its folder's); empty without a local application-data folder.
std::wstring MaintenanceFolderPath();
std::wstring MaintenanceCopyPath();

// Whether the two paths name one file (same volume and file index); false
// when either cannot be opened.
bool SameFile(const std::wstring& a, const std::wstring& b);

// Run step after the core installer: copies the running image to a
// temporary name beside the copy, compares what landed byte for byte with
// the image, and renames it into place. Nothing happens when
// the running image is the copy. A linked folder is refused. A failure is a
// "! " line; the run goes on.
void StepMaintenanceCopy(InstallRunState& state);

}  // namespace vlm
