// A reference splitter for Windows command lines, written from the documented
// rules, to check the quoting against. Test code.
//
// Program name (first argument): up to the first space or tab outside double
// quotes; quotes are dropped and backslashes are plain characters.
// Every later argument: delimited by spaces and tabs outside quotes; 2n
// backslashes before a quote give n backslashes and the quote opens or closes
// a quoted part; 2n+1 backslashes before a quote give n backslashes and a
// literal quote; backslashes before anything else are literal. Inside a
// quoted part two quotes in a row give one literal quote: the C runtime since
// 2008 stays inside the quoted part, older runtimes and CommandLineToArgvW
// leave it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm::fuzz {

enum class QuotePairRule { kStaysQuoted, kEndsQuoted };

std::vector<std::wstring> SplitWindowsCommandLine(std::wstring_view line, QuotePairRule rule);

}  // namespace vlm::fuzz
