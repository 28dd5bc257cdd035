#include "json/json_text.h"

#include <cstdint>
#include <optional>

namespace vlm {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
}

// The four hex digits of a \u escape at `at`, or nothing.
std::optional<std::uint32_t> HexUnit(std::string_view text, std::size_t at) {
  // Keeps the four reads below inside the text when it ends in the middle of an escape.
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The first digit is the most significant: 00e9 runs through 0, 0, 14 and 14 * 16 + 9 = 233.
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lead byte tells the sequence length and each later byte carries six bits: U+00E9 becomes C3
// A9. Surrogates must be ruled out by the caller, since the three-byte branch would encode them.
void AppendUtf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Reads the \u escape whose hex digits start at `at` (a surrogate pair as one
// escape) and appends its code point as UTF-8; false for a malformed escape or
// a surrogate without its partner, which no UTF-8 text can hold.
bool DecodeUnicodeEscape(std::string_view text, std::size_t& at, std::string& out) {
  const std::optional<std::uint32_t> unit = HexUnit(text, at);
  // A low surrogate is valid only as the second half of a pair, so meeting one first is an error.
  if (!unit || IsLowSurrogate(*unit)) return false;
  at += 4;
  if (!IsHighSurrogate(*unit)) {
    AppendUtf8(*unit, out);
    return true;
  }
  // The substr cannot throw: the four digits were just read, so `at` is at most the text's size,
  // and a short remainder simply compares unequal.
  if (text.substr(at, 2) != "\\u") return false;
  const std::optional<std::uint32_t> low = HexUnit(text, at + 2);
  if (!low || !IsLowSurrogate(*low)) return false;
  at += 6;
  // Each half gives ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
  AppendUtf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), out);
  return true;
}

}  // namespace

bool ExtractJsonString(std::string_view text, std::string_view name, std::string& value) {
  std::string pattern;
  pattern.reserve(name.size() + 2);
  pattern.push_back('"');
  pattern.append(name);
  pattern.push_back('"');

  // Only the first occurrence is considered, wherever it stands.
  const std::size_t found = text.find(pattern);
  if (found == std::string_view::npos) return false;
  std::size_t at = found + pattern.size();
  if (at >= text.size()) return false;

  at = SkipSpace(text, at);
  // If the first match is itself a value, as in {"a":"id","id":"x"} when looking for id, a comma
  // follows instead of a colon and the result is false; the search is not resumed.
  if (at >= text.size() || text[at] != ':') return false;
  at = SkipSpace(text, at + 1);
  if (at >= text.size() || text[at] != '"') return false;
  ++at;

  // Collected apart from `value`, so a bad escape or a missing closing quote leaves the caller's
  // string untouched.
  std::string buffer;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') {
      value = std::move(buffer);
      return true;
    }
    // Bytes other than quote and backslash are copied as they are, so UTF-8 in the text passes
    // through without being checked.
    if (c != '\\') {
      buffer.push_back(c);
      continue;
    }
    if (at >= text.size()) return false;
    const char escaped = text[at++];
    switch (escaped) {
      case 'b':
        buffer.push_back('\b');
        break;
      case 'f':
        buffer.push_back('\f');
        break;
      case 'n':
        buffer.push_back('\n');
        break;
      case 'r':
        buffer.push_back('\r');
        break;
      case 't':
        buffer.push_back('\t');
        break;
      case 'u':
        if (!DecodeUnicodeEscape(text, at, buffer)) return false;
        break;
      default:
        buffer.push_back(escaped);
        break;  // \" \/ \\ and anything else
    }
  }
  return false;  // unterminated
}

}  // namespace vlm
