// The Win32-free rules of the Python search along PATH: splitting the
// variable and the refusals that need no file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Splits at every semicolon, left to right, dropping empty pieces. Each piece
// is kept literally: no trimming, no quote removal, no expansion.
std::vector<std::wstring> SplitPathVariable(std::wstring_view value);

// A drive letter, a colon and a backslash or slash; or another root name: two
// leading separators followed by a name (UNC share, device path). A quoted,
// drive-relative, root-relative or plain relative piece is not absolute.
bool IsAbsolutePathPiece(std::wstring_view piece);

// True when the piece names the Store's app-execution-alias folder
// ("\windowsapps" in any letter case, with either separator) anywhere in it.
bool NamesStoreAliasFolder(std::wstring_view piece);

// Removes trailing backslashes and slashes unless that would leave a bare
// drive root ("c:\") or nothing.
std::wstring StripTrailingSeparators(std::wstring_view path);

// A drive path written in device-path form, "\\?\" or "\\.\" (either
// separator) before a drive letter and colon, as the plain drive path:
// "\\?\C:\dir" gives "C:\dir"; "\\?\C:\" and "\\.\C:" give the root "C:\",
// which is what a file name appended to them names. Any other path unchanged.
std::wstring DevicePathToDrivePath(std::wstring_view path);

}  // namespace vlm
