// Private workspaces: fresh directories under the user's temporary folder whose
// DACL admits only the current user and LocalSystem.
#pragma once

#include <string>

namespace vlm {

// Temporary folder + prefix + 24 lower-case hex digits from a fresh UUID,
// created and hardened. Empty on any failure.
std::wstring MakeUniqueTempDir(const std::wstring& prefix);

// Creates the directory (and parents) and replaces its DACL with the private
// one. Refuses a reparse point. True only if every step succeeded.
bool HardenDirectoryAcl(const std::wstring& path);

// The process token's user SID in string form; empty on failure.
std::wstring GetCurrentUserSidString();

// Recursive removal that reports errors by result, never throws, and removes
// links without following them. True when the tree no longer exists; on
// failure the thread's last error is that of the first entry that stayed.
bool RemoveTree(const std::wstring& path);

}  // namespace vlm
