// Argument quoting, by round trip through the reference splitter. Input:
// UTF-16 units; zero units separate the executable path and the arguments
// (the runner refuses a NUL inside any of them before quoting).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/quote_argument.h"
#include "windows_command_line.h"

namespace {

using vlm::fuzz::Check;
using vlm::fuzz::QuotePairRule;
using vlm::fuzz::SplitWindowsCommandLine;

struct Documented {
  const wchar_t* line;
  QuotePairRule rule;
  std::vector<std::wstring> arguments;
};

// The splitter against the documented examples, once before fuzzing.
void CheckTheSplitter() {
  const auto both = {QuotePairRule::kStaysQuoted, QuotePairRule::kEndsQuoted};
  const Documented examples[] = {
      {L"p \"a b c\" d e", QuotePairRule::kStaysQuoted, {L"p", L"a b c", L"d", L"e"}},
      {L"p \"ab\\\"c\" \"\\\\\" d", QuotePairRule::kStaysQuoted, {L"p", L"ab\"c", L"\\", L"d"}},
      {L"p a\\\\\\b d\"e f\"g h", QuotePairRule::kStaysQuoted, {L"p", L"a\\\\\\b", L"de fg", L"h"}},
      {L"p a\\\\\\\"b c d", QuotePairRule::kStaysQuoted, {L"p", L"a\\\"b", L"c", L"d"}},
      {L"p a\\\\\\\\\"b c\" d e", QuotePairRule::kStaysQuoted, {L"p", L"a\\\\b c", L"d", L"e"}},
      {L"p a\"b\"\" c d", QuotePairRule::kStaysQuoted, {L"p", L"ab\" c d"}},
      {L"p a\"b\"\" c d", QuotePairRule::kEndsQuoted, {L"p", L"ab\"", L"c", L"d"}},
      {L"\"C:\\Program Files\\x.exe\" \"\" \t",
       QuotePairRule::kStaysQuoted,
       {L"C:\\Program Files\\x.exe", L""}},
      {L"C:\\a\\\"b c\\\" d", QuotePairRule::kStaysQuoted, {L"C:\\a\\b c\\", L"d"}},
  };
  for (const Documented& example : examples) {
    Check(SplitWindowsCommandLine(example.line, example.rule) == example.arguments);
  }
  for (QuotePairRule rule : both) {
    Check(SplitWindowsCommandLine(L"", rule) == std::vector<std::wstring>{L""});
    Check(SplitWindowsCommandLine(L"p \"unterminated arg", rule) ==
          (std::vector<std::wstring>{L"p", L"unterminated arg"}));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CheckTheSplitter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::wstring> parts =
      vlm::fuzz::SplitAt(vlm::fuzz::Utf16Units(data, size), L'\0');
  const std::wstring& executable = parts[0];
  const std::vector<std::wstring> arguments(parts.begin() + 1, parts.end());

  for (const std::wstring& argument : arguments) {
    // A lone argument reads back as itself.
    const std::vector<std::wstring> alone = SplitWindowsCommandLine(
        L"p " + vlm::QuoteWindowsArgument(argument), QuotePairRule::kStaysQuoted);
    Check(alone.size() == 2 && alone[1] == argument);
  }
  // A program name is read without escapes, so a quote in it would run on
  // into the arguments; no Windows path holds one (the system refuses such a
  // name). One that must be quoted and ends in a backslash reads back with
  // that backslash doubled.
  if (executable.find(L'"') != std::wstring::npos) return 0;
  const bool quoted = vlm::QuoteWindowsArgument(executable) != executable;
  const bool name_reads_back = !(quoted && !executable.empty() && executable.back() == L'\\');
  const std::wstring line = vlm::BuildWindowsCommandLine(executable, arguments);
  for (QuotePairRule rule : {QuotePairRule::kStaysQuoted, QuotePairRule::kEndsQuoted}) {
    const std::vector<std::wstring> parsed = SplitWindowsCommandLine(line, rule);
    Check(parsed.size() == arguments.size() + 1);
    Check(std::equal(arguments.begin(), arguments.end(), parsed.begin() + 1));
    if (name_reads_back) Check(parsed[0] == executable);
  }
  return 0;
}
