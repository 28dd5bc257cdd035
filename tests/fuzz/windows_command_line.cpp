/*
 * Walks the line once from left to right with a single index, first through the program name, then
 * through the later arguments. The rule passed in matters only where a quoted part meets two
 * quotes in a row.
 */
#include "windows_command_line.h"

namespace vlm::fuzz {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> SplitWindowsCommandLine(std::wstring_view line, QuotePairRule rule) {
  std::vector<std::wstring> arguments;
  std::size_t at = 0;

  std::wstring program;
  bool quoted = false;
  while (at < line.size() && (quoted || !IsBlank(line[at]))) {
    if (line[at] == L'"') {
      quoted = !quoted;
    } else {
      program.push_back(line[at]);
    }
    ++at;
  }
  // Pushed even when empty, so the result has at least one element.
  arguments.push_back(program);

  for (;;) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size()) return arguments;
    std::wstring argument;
    quoted = false;
    while (at < line.size()) {
      std::size_t backslashes = 0;
      while (at < line.size() && line[at] == L'\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == L'"') {
        // Three backslashes and a quote give one backslash and a literal quote; four give two
        // backslashes and the quote toggles.
        argument.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(L'"');
          ++at;
        } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
          argument.push_back(L'"');
          at += 2;
          if (rule == QuotePairRule::kEndsQuoted) quoted = false;
        } else {
          quoted = !quoted;
          ++at;
        }
        continue;
      }
      argument.append(backslashes, L'\\');
      if (at >= line.size() || (!quoted && IsBlank(line[at]))) break;
      argument.push_back(line[at]);
      ++at;
    }
    // Blanks were skipped before, so an empty argument here came from quotes, as in "", and is
    // kept.
    arguments.push_back(argument);
  }
}

}  // namespace vlm::fuzz
