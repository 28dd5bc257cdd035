/*
 * Scans version text by hand, so only ASCII digits count and signs or spaces are refused.
 * ParseReleasePointer checks the shape of the line and hands its X.Y.Z part to ParseSemver, which
 * holds the numeric limit for CompareSemver too. Outputs are assigned last, so a refusal leaves
 * the caller's values untouched.
 */
#include "state/version_rules.h"

namespace vlm {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSuffixChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Advances past a run of digits and tells whether it was non-empty.
bool SkipDigitRun(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at > start;
}

}  // namespace

bool ParseSemver(std::string_view text, std::uint32_t& major, std::uint32_t& minor,
                 std::uint32_t& patch) {
  if (text.empty() || text.size() > 32) return false;
  std::uint32_t parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (at >= text.size() || !IsDigit(text[at])) return false;
    std::uint32_t value = 0;
    while (at < text.size() && IsDigit(text[at])) {
      value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
      // Tested after each digit, so value is at most 1,000,000 before the next step and 10,000,009
      // after it, which cannot overflow 32 bits.
      if (value > kSemverComponentMax) return false;
      ++at;
    }
    parts[part] = value;
    if (part < 2) {
      if (at >= text.size() || text[at] != '.' || at + 1 >= text.size()) return false;
      ++at;
    }
  }
  if (at != text.size()) return false;
  major = parts[0];
  minor = parts[1];
  patch = parts[2];
  return true;
}

int CompareSemver(std::string_view a, std::string_view b) {
  std::uint32_t x[3] = {};
  std::uint32_t y[3] = {};
  if (!ParseSemver(a, x[0], x[1], x[2]) || !ParseSemver(b, y[0], y[1], y[2])) return 0;
  for (int i = 0; i < 3; ++i) {
    // The first difference decides: 1.0.10 against 1.0.9 compares 10 with 9 and gives 1, where
    // comparing text would give the opposite.
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

bool ParseReleasePointer(std::string_view content, std::string& tag, std::string& version) {
  if (content.empty() || content.size() > kReleasePointerMaxBytes) return false;
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") return false;
  for (char c : content) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte > 0x7F) return false;
  }

  std::string_view line = content;
  // CR LF is tried first so that its CR goes too. Only one ending is removed: "v1.0.9\n\n" keeps a
  // line feed, which fails the dot test after the patch number.
  if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
    line.remove_suffix(2);
  } else if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  // Six characters is the shortest possible tag, as in "v1.0.9".
  if (line.size() < 6 || line[0] != 'v') return false;

  std::size_t at = 1;
  if (!SkipDigitRun(line, at) || at >= line.size() || line[at] != '.') return false;
  ++at;
  if (!SkipDigitRun(line, at) || at >= line.size() || line[at] != '.') return false;
  ++at;
  if (!SkipDigitRun(line, at)) return false;
  // For "v1.0.10.ab12CD_9" at is 7 here, so this takes the 6 characters "1.0.10", and the suffix
  // starts at 8.
  const std::string_view semver = line.substr(1, at - 1);

  if (at < line.size()) {
    if (line[at] != '.') return false;
    const std::string_view suffix = line.substr(at + 1);
    if (suffix.size() < 6 || suffix.size() > 16) return false;
    for (char c : suffix) {
      if (!IsSuffixChar(c)) return false;
    }
  }

  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  // The digit runs above may have any length; "v1000001.0.0" has the right shape and is refused
  // only here.
  if (!ParseSemver(semver, major, minor, patch)) return false;
  tag.assign(line);
  version.assign(semver);
  return true;
}

}  // namespace vlm
