// The product's command-line directory in the current user's own PATH value
// (HKCU\Environment "Path", written as REG_EXPAND_SZ), then a broadcast so
// programs started afterwards see it. The system-wide PATH is never touched.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

enum class UserPathOutcome {
  kNamed,       // the value names the directory: it did already, or the entry was written
  kValueKept,   // the value cannot be updated without losing data; left exactly as it is
  kNotWritten,  // the key could not be opened, or the value not written
};

struct UserPathResult {
  UserPathOutcome outcome = UserPathOutcome::kNotWritten;
  std::uint32_t error = 0;  // kNotWritten: the Windows error of the open or the write
};

// Appends `directory` unless an equivalent entry is there. A value that is
// not one that can be updated without losing data (not REG_SZ or
// REG_EXPAND_SZ, an odd size, a NUL before its end, or not readable whole) is
// kept as it is, and so is the value when the key cannot be opened or written.
UserPathResult AddToUserPath(const std::wstring& directory);

// The same with the two reads of the value replaceable: `read_path` has the
// contract of RegQueryValueExW on "Path" (size query with null data, then the
// data). Tests use it to provoke a value that changes between the reads.
using PathValueReader = long (*)(void* key, unsigned long* type, unsigned char* data,
                                 unsigned long* size);
long ReadPathValueFromRegistry(void* key, unsigned long* type, unsigned char* data,
                               unsigned long* size);
UserPathResult AddToUserPathWithReader(const std::wstring& directory, PathValueReader read_path);

// Removes the entries that name `directory` by the rule adding uses
// (RemoveUserPathEntry), writing the value back with the type it had and
// then broadcasting the change; a value without such an entry, or no value,
// is left alone. A value that cannot be read whole as text is left exactly as
// it is and is a failure (kValueKept), as is a key or a write that fails
// (kNotWritten, with the Windows error). kNamed: the value no longer names it.
// An emptied value is deleted, as it was before adding made it.
UserPathResult RemoveFromUserPath(const std::wstring& directory);

// Whether the value can be read whole as text: false for the values that
// RemoveFromUserPath would keep (an absent value can).
bool UserPathReadable();

}  // namespace vlm
