/*
 * Escapes arguments for the standard Windows parsing rules, in which a backslash is special only
 * in a run that ends at a double quote.
 */
#include "platform/quote_argument.h"

namespace vlm {

std::wstring QuoteWindowsArgument(const std::wstring& argument) {
  // An empty argument needs the quotes, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Doubling keeps the run literal and one more escapes the quote: a\"b is written a\\\"b.
      quoted.append(2 * backslashes + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(c);
    backslashes = 0;
  }
  // The closing quote comes next, so a trailing run is doubled to keep that quote unescaped.
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::wstring BuildWindowsCommandLine(const std::wstring& executable,
                                     const std::vector<std::wstring>& arguments) {
  std::wstring command_line = QuoteWindowsArgument(executable);
  for (const std::wstring& argument : arguments) {
    command_line += L' ';
    command_line += QuoteWindowsArgument(argument);
  }
  return command_line;
}

}  // namespace vlm
