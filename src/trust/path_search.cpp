#include "trust/path_search.h"

#include "platform/ascii_lower.h"

namespace vlm {
namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::vector<std::wstring> SplitPathVariable(std::wstring_view value) {
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(L';', start);
    if (end == std::wstring_view::npos) end = value.size();
    if (end > start) pieces.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool IsAbsolutePathPiece(std::wstring_view piece) {
  if (piece.size() >= 3 && IsAsciiLetter(piece[0]) && piece[1] == L':' && IsSeparator(piece[2])) {
    return true;
  }
  return piece.size() >= 3 && IsSeparator(piece[0]) && IsSeparator(piece[1]) &&
         !IsSeparator(piece[2]);
}

bool NamesStoreAliasFolder(std::wstring_view piece) {
  const std::wstring lower = AsciiLower(piece);
  // The Store folder is named with a backslash in every PATH Windows writes;
  // a slash reaches the same folder, so it is refused too.
  return lower.find(L"\\windowsapps") != std::wstring::npos ||
         lower.find(L"/windowsapps") != std::wstring::npos;
}

std::wstring DevicePathToDrivePath(std::wstring_view path) {
  if (path.size() < 6 || !IsSeparator(path[0]) || !IsSeparator(path[1]) ||
      (path[2] != L'?' && path[2] != L'.') || !IsSeparator(path[3]) || !IsAsciiLetter(path[4]) ||
      path[5] != L':') {
    return std::wstring(path);
  }
  const std::wstring_view rest = path.substr(6);
  if (!rest.empty() && !IsSeparator(rest.front())) return std::wstring(path);
  // Keep the root's separator: "C:" alone would be relative to that drive.
  return std::wstring(path.substr(4, 2)) +
         (rest.empty() ? std::wstring(L"\\") : std::wstring(rest));
}

std::wstring StripTrailingSeparators(std::wstring_view path) {
  std::size_t length = path.size();
  while (length > 0 && IsSeparator(path[length - 1])) {
    if (length == 3 && path[1] == L':') break;  // keep "c:\"
    if (length == 1) break;
    --length;
  }
  return std::wstring(path.substr(0, length));
}

}  // namespace vlm
