#include "json/json_text.h"

namespace vlm {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t SkipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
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
  if (at >= text.size() || text[at] != ':') return false;
  at = SkipSpace(text, at + 1);
  if (at >= text.size() || text[at] != '"') return false;
  ++at;

  std::string buffer;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') {
      value = std::move(buffer);
      return true;
    }
    if (c != '\\') {
      buffer.push_back(c);
      continue;
    }
    if (at >= text.size()) return false;
    const char escaped = text[at++];
    switch (escaped) {
      case 'n':
        buffer.push_back('\n');
        break;
      case 'r':
        buffer.push_back('\r');
        break;
      case 't':
        buffer.push_back('\t');
        break;
      default:
        buffer.push_back(escaped);
        break;  // \" \/ \\ and anything else
    }
  }
  return false;  // unterminated
}

}  // namespace vlm
