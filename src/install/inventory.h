// The inventory of what the core installer installed (rules and record
// format in install/inventory_rules.h): a snapshot of the install root and
// of the base product's folder before the core installer runs, and after it
// the new and changed files, with their SHA-256, merged into the record in
// the installer's folder (InstallerFolder()\installed-files.txt).
#pragma once

#include <string>
#include <vector>

#include "install/inventory_rules.h"
#include "install/run_state.h"

namespace vlm {

// The plain files under `root` with their size and last write time, nothing
// hashed; links (and what is behind them) are neither entered nor listed.
// Empty when `root` is missing or is itself a link.
TreeSnapshot SnapshotTree(const std::wstring& root);

// InstallerFolderPath()\installed-files.txt; empty without the folder.
std::wstring InventoryFilePath();

enum class InventoryRead {
  kAbsent,
  kRead,
  kUnreadable,  // there, but not a plain file or not a whole record
};

InventoryRead ReadInventoryFile(std::vector<InventoryEntry>& entries);

// Replaces the record (a new file beside it, then renamed over it). False
// on any failure, GetLastError says why.
bool WriteInventoryFile(const std::vector<InventoryEntry>& entries);

// Run steps: the snapshot before the core installer, and after it the
// record. The record's failure is a "! " line; the run goes on.
void StepInventorySnapshot(InstallRunState& state);
void StepInventory(InstallRunState& state);

}  // namespace vlm
