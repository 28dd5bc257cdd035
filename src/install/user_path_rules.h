// The rules of the user PATH entry, free of Win32 so they also build (and are
// fuzzed) on the host. Texts are UTF-16 code units, as the registry holds them.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// True when an entry of `path_value` (";"-separated) names `directory`: the
// entry with every trailing backslash and space removed, ASCII-lower-cased,
// equals the ASCII-lower-cased directory. Nothing after a final ";" is an
// entry; quotes, leading spaces and variable references are compared as
// written.
bool UserPathHasEntry(std::u16string_view path_value, std::u16string_view directory);

// The value with `directory` appended: the directory alone for an empty
// value, otherwise the value, ";" and the directory (so a value ending in ";"
// gets a second one).
std::u16string AppendUserPathEntry(std::u16string_view path_value, std::u16string_view directory);

// The value without the entries that UserPathHasEntry counts as `directory`,
// each with the ";" before it (the first one with the ";" after it), so
// that removing undoes adding; every other entry, empty pieces and a final
// ";" or its absence stay exactly as they were. The value itself when it has
// no such entry.
std::u16string RemoveUserPathEntry(std::u16string_view path_value, std::u16string_view directory);

}  // namespace vlm
