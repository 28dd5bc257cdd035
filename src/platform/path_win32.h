// The half of the path rules that asks the system: full paths and links
// resolved (platform/path.h holds the rules that need no file system).
#pragma once

#include <string>

#include "platform/handles.h"

namespace vlm {

// Opens a file or directory for attribute queries only, following links.
UniqueFileHandle OpenForQuery(const std::wstring& path);

// Canonical form in the weak sense: made absolute with "." and ".." removed,
// links resolved for the longest part that exists, the rest appended as
// written; a drive path in device-path form is taken as the plain drive path
// (DevicePathToDrivePath). Empty on failure.
std::wstring WeaklyCanonicalPath(const std::wstring& path);

}  // namespace vlm
