// File-status questions of the tool searches, answered without throwing.
#pragma once

#include <string>

namespace vlm {

// True when the path, following links, names a regular file: not a directory,
// not a device, not a link whose target is missing. Any failure to tell
// (absent, access denied, sharing violation) answers false.
bool IsRegularFileFollowingLinks(const std::wstring& path);

// Canonical form in the weak sense: made absolute with "." and ".." removed,
// links resolved for the longest part that exists, the rest appended as
// written; a drive path in device-path form is taken as the plain drive path
// (DevicePathToDrivePath). Empty on failure.
std::wstring WeaklyCanonicalPath(const std::wstring& path);

}  // namespace vlm
