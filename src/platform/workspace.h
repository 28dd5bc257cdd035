// Private workspaces: fresh directories under the user's temporary folder whose
// DACL admits only the current user and LocalSystem.
#pragma once

#include <string>

#include "platform/handles.h"

namespace vlm {

// Temporary folder + prefix + 24 lower-case hex digits from a fresh UUID,
// created and hardened. Empty on any failure.
std::wstring MakeUniqueTempDir(const std::wstring& prefix);

// Creates the directory (and parents) and replaces its DACL with the private
// one. Refuses a reparse point. True only if every step succeeded.
bool HardenDirectoryAcl(const std::wstring& path);

// The process token's user SID in string form; empty on failure.
std::wstring GetCurrentUserSidString();

// A self-relative security descriptor from SDDL text; empty on failure.
UniqueLocalMem SecurityDescriptorFromSddl(const std::wstring& sddl);

// Recursive removal that reports errors by result, never throws, and removes
// links without following them. True when the tree no longer exists; on
// failure the thread's last error is that of the first entry that stayed.
bool RemoveTree(const std::wstring& path);

// A workspace held by a live owner: the directory and, beside it,
// <path>.live, which the owner holds open without delete sharing from before
// the directory exists until it is closed after the directory is removed. The
// system deletes the marker when the hold is closed, also when the owner is
// killed, so a directory without a held marker belongs to nobody.
struct LiveWorkspace {
  std::wstring path;        // as MakeUniqueTempDir; empty on failure
  UniqueFileHandle marker;  // the hold on path + ".live"; close it after RemoveTree
};
LiveWorkspace MakeLiveTempDir(const std::wstring& prefix);

// Removes the workspaces that ended owners left in the temporary folder: plain
// directories named prefix + 24 lower-case hex digits whose marker is not
// held (deleted here, or absent). A held marker, a reparse point or another
// name is left alone; links inside are removed, never followed. Best effort.
void RemoveStaleWorkspaces(const std::wstring& prefix);

}  // namespace vlm
