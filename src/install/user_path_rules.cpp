#include "install/user_path_rules.h"

#include "platform/ascii_lower.h"

namespace vlm {
namespace {

// Only entries are trimmed, not the directory sought: "C:\X\" in the value matches "C:\X", but a
// directory passed with a trailing backslash matches nothing.
std::u16string_view TrimTrailingSeparators(std::u16string_view entry) {
  while (!entry.empty() && (entry.back() == u'\\' || entry.back() == u' ')) entry.remove_suffix(1);
  return entry;
}

bool NamesDirectory(std::u16string_view entry, const std::u16string& wanted) {
  return AsciiLower(TrimTrailingSeparators(entry)) == wanted;
}

}  // namespace

bool UserPathHasEntry(std::u16string_view path_value, std::u16string_view directory) {
  const std::u16string wanted = AsciiLower(directory);
  std::size_t start = 0;
  while (start < path_value.size()) {
    const std::size_t end = path_value.find(u';', start);
    const std::size_t stop = end == std::u16string_view::npos ? path_value.size() : end;
    if (NamesDirectory(path_value.substr(start, stop - start), wanted)) return true;
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::u16string AppendUserPathEntry(std::u16string_view path_value, std::u16string_view directory) {
  std::u16string out(path_value);
  if (!out.empty()) out += u';';
  out += directory;
  return out;
}

std::u16string RemoveUserPathEntry(std::u16string_view path_value, std::u16string_view directory) {
  // Joining the pieces that stay with ";" drops each removed entry with the
  // ";" before it, or after it when it is the first.
  const std::u16string wanted = AsciiLower(directory);
  std::u16string out;
  bool any_kept = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path_value.find(u';', start);
    const bool last = end == std::u16string_view::npos;
    const std::u16string_view piece =
        path_value.substr(start, last ? std::u16string_view::npos : end - start);
    // The piece after a final ";" is no entry and never matches.
    if ((last && piece.empty()) || !NamesDirectory(piece, wanted)) {
      if (any_kept) out += u';';
      out += piece;
      any_kept = true;
    }
    if (last) return out;
    start = end + 1;
  }
}

}  // namespace vlm
