/*
 * Compares and appends entries of a semicolon-separated PATH text without changing the entries
 * already in it.
 */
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

}  // namespace

bool UserPathHasEntry(std::u16string_view path_value, std::u16string_view directory) {
  const std::u16string wanted = AsciiLower(directory);
  std::size_t start = 0;
  // For "a;" the second round would start at 2, the size, so the loop ends there.
  while (start < path_value.size()) {
    const std::size_t end = path_value.find(u';', start);
    const std::size_t stop = end == std::u16string_view::npos ? path_value.size() : end;
    if (AsciiLower(TrimTrailingSeparators(path_value.substr(start, stop - start))) == wanted)
      return true;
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

}  // namespace vlm
