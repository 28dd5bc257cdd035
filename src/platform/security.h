// The current user's SID, security descriptors from SDDL, and the private
// DACL that admits only the current user and LocalSystem.
#pragma once

#include <string>

#include "platform/handles.h"

namespace vlm {

// The process token's user SID in string form; empty on failure.
std::wstring GetCurrentUserSidString();

// A self-relative security descriptor from SDDL text; empty on failure.
UniqueLocalMem SecurityDescriptorFromSddl(const std::wstring& sddl);

// Creates the directory (and parents) and replaces its DACL with the private
// one. Refuses a reparse point. True only if every step succeeded.
bool HardenDirectoryAcl(const std::wstring& path);

}  // namespace vlm
