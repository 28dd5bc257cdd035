/*
 * Decides from a few fixed character positions whether a path has a drive, share or device prefix,
 * and trims or joins the text accordingly. IsPathSeparator underlies these tests, so both slashes
 * are treated alike.
 */
#include "platform/path.h"

namespace vlm {
namespace {

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::size_t RootLength(const std::wstring& full) {
  if (full.size() >= 3 && full[1] == L':' && IsPathSeparator(full[2])) return 3;
  if (full.size() >= 2 && IsPathSeparator(full[0]) && IsPathSeparator(full[1])) {
    int separators = 2;
    for (std::size_t i = 2; i < full.size(); ++i) {
      // The two leading separators count, so the fourth ends the share name: in
      // "\\server\share\dir" it is at index 14, the length of "\\server\share".
      if (IsPathSeparator(full[i]) && ++separators == 4) return i;
    }
    return full.size();
  }
  return 0;
}

bool IsAbsolutePathPiece(std::wstring_view piece) {
  if (piece.size() >= 3 && IsAsciiLetter(piece[0]) && piece[1] == L':' &&
      IsPathSeparator(piece[2])) {
    return true;
  }
  // A third separator in a row is refused, since no name follows the leading pair.
  return piece.size() >= 3 && IsPathSeparator(piece[0]) && IsPathSeparator(piece[1]) &&
         !IsPathSeparator(piece[2]);
}

std::wstring StripTrailingSeparators(std::wstring_view path) {
  std::size_t length = path.size();
  while (length > 0 && IsPathSeparator(path[length - 1])) {
    // Trimming "c:\dir\" gives "c:\dir", but "c:\\" stops here at length 3.
    if (length == 3 && path[1] == L':') break;  // keep "c:\"
    if (length == 1) break;
    --length;
  }
  return std::wstring(path.substr(0, length));
}

std::wstring DevicePathToDrivePath(std::wstring_view path) {
  if (path.size() < 6 || !IsPathSeparator(path[0]) || !IsPathSeparator(path[1]) ||
      (path[2] != L'?' && path[2] != L'.') || !IsPathSeparator(path[3]) ||
      !IsAsciiLetter(path[4]) || path[5] != L':') {
    return std::wstring(path);
  }
  const std::wstring_view rest = path.substr(6);
  // Text right after the colon, as in "\\?\C:dir", does not start at the drive's root, so the path
  // is returned unchanged.
  if (!rest.empty() && !IsPathSeparator(rest.front())) return std::wstring(path);
  // Keep the root's separator: "C:" alone would be relative to that drive.
  return std::wstring(path.substr(4, 2)) +
         (rest.empty() ? std::wstring(L"\\") : std::wstring(rest));
}

std::wstring Under(const std::wstring& folder, const wchar_t* name) {
  return folder.empty() ? std::wstring() : folder + L"\\" + name;
}

}  // namespace vlm
