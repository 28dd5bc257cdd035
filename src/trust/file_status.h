// File-status questions of the tool searches, answered without throwing.
#pragma once

#include <string>

namespace vlm {

// True when the path, following links, names a regular file: not a directory,
// not a device, not a link whose target is missing. Any failure to tell
// (absent, access denied, sharing violation) answers false.
bool IsRegularFileFollowingLinks(const std::wstring& path);

}  // namespace vlm
