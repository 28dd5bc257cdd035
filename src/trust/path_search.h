// The Win32-free rules of the Python search along PATH: splitting the
// variable and the refusals that need no file system (the path rules
// themselves are platform/path.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Splits at every semicolon, left to right, dropping empty pieces. Each piece
// is kept literally: no trimming, no quote removal, no expansion.
std::vector<std::wstring> SplitPathVariable(std::wstring_view value);

// True when the piece names the Store's app-execution-alias folder
// ("\windowsapps" in any letter case, with either separator) anywhere in it.
bool NamesStoreAliasFolder(std::wstring_view piece);

}  // namespace vlm
