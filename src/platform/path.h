// The rules of Windows paths that need no file system: roots, absolute
// pieces, device-path prefixes, trailing separators and joins. Free of Win32,
// so they also build on the host and are fuzzed there (tests/fuzz/path_rules).
// Either separator counts wherever Windows takes both.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vlm {

// A backslash or a slash.
bool IsPathSeparator(wchar_t c);

// Length of the root of a full path: "c:\" is 3; "\\server\share" ends
// before the separator that follows the share name; 0 for anything else.
std::size_t RootLength(const std::wstring& full);

// A drive letter, a colon and a backslash or slash; or another root name: two
// leading separators followed by a name (UNC share, device path). A quoted,
// drive-relative, root-relative or plain relative piece is not absolute.
bool IsAbsolutePathPiece(std::wstring_view piece);

// Removes trailing backslashes and slashes unless that would leave a bare
// drive root ("c:\") or nothing.
std::wstring StripTrailingSeparators(std::wstring_view path);

// A drive path written in device-path form, "\\?\" or "\\.\" (either
// separator) before a drive letter and colon, as the plain drive path:
// "\\?\C:\dir" gives "C:\dir"; "\\?\C:\" and "\\.\C:" give the root "C:\",
// which is what a file name appended to them names. Any other path unchanged.
std::wstring DevicePathToDrivePath(std::wstring_view path);

// folder\name. An empty folder stays empty instead of becoming a path from
// the current drive's root.
std::wstring Under(const std::wstring& folder, const wchar_t* name);

}  // namespace vlm
