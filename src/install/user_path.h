// The product's command-line directory in the current user's own PATH value
// (HKCU\Environment "Path", written as REG_EXPAND_SZ), then a broadcast so
// programs started afterwards see it. The system-wide PATH is never touched.
#pragma once

#include <string>

namespace vlm {

// Appends `directory` unless an equivalent entry is there. True when the
// value names the directory afterwards (it did already, or the entry was
// written). False when nothing was written: the key cannot be opened or
// written, or the value is not one that can be updated without losing data
// (not REG_SZ or REG_EXPAND_SZ, an odd size, a NUL before its end, or not
// readable whole); such a value is left exactly as it is.
bool AddToUserPath(const std::wstring& directory);

// The same with the two reads of the value replaceable: `read_path` has the
// contract of RegQueryValueExW on "Path" (size query with null data, then the
// data). Tests use it to provoke a value that changes between the reads.
using PathValueReader = long (*)(void* key, unsigned long* type, unsigned char* data,
                                 unsigned long* size);
long ReadPathValueFromRegistry(void* key, unsigned long* type, unsigned char* data,
                               unsigned long* size);
bool AddToUserPathWithReader(const std::wstring& directory, PathValueReader read_path);

}  // namespace vlm
