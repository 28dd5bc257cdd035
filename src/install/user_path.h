// The product's command-line directory in the current user's own PATH value
// (HKCU\Environment "Path", written as REG_EXPAND_SZ), then a broadcast so
// programs started afterwards see it. The system-wide PATH is never touched.
#pragma once

#include <string>

namespace vlm {

// Appends `directory` unless an equivalent entry is there. Silent: the caller
// learns nothing. A value that exists but cannot be read whole is left alone,
// never replaced by the directory alone.
void AddToUserPath(const std::wstring& directory);

}  // namespace vlm
