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

// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW-w64's headers lack: the error
// given for a link found where a plain folder or file must be.
inline constexpr DWORD kErrorReparsePointEncountered = 4395;

// Creates the directory (and parents) and replaces its DACL with the private
// one. Refuses a reparse point. True only if every step succeeded; on failure
// GetLastError() tells why (kErrorReparsePointEncountered for a reparse
// point; the system's error for a folder that could not be made).
bool HardenDirectoryAcl(const std::wstring& path);

// The same for a directory that is kept from run to run: one that is missing
// is made as above; one whose DACL is already exactly the private one is left
// as it is (rewriting it costs milliseconds); any other DACL is replaced.
// Refuses a reparse point and a file. True only if the directory exists
// with the private DACL, as far as the system reports it; on failure
// GetLastError() tells why, as above.
bool KeepDirectoryUserOnly(const std::wstring& path);

}  // namespace vlm
