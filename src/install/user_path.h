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

// The same with the two reads of the value replaceable: `read_path` has the
// contract of RegQueryValueExW on "Path" (size query with null data, then the
// data). Tests use it to provoke a value that changes between the reads.
using PathValueReader = long (*)(void* key, unsigned long* type, unsigned char* data,
                                 unsigned long* size);
long ReadPathValueFromRegistry(void* key, unsigned long* type, unsigned char* data,
                               unsigned long* size);
void AddToUserPathWithReader(const std::wstring& directory, PathValueReader read_path);

}  // namespace vlm
