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

}  // namespace vlm
