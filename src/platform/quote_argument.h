// Windows command-line quoting. Win32-free, so it also builds on the host.
#pragma once

#include <string>
#include <vector>

namespace vlm {

// Quotes one argument so that the standard parser of a Windows program
// (CommandLineToArgvW, the C runtime) yields it back unchanged.
std::wstring QuoteWindowsArgument(const std::wstring& argument);

// The command line of a child: the executable path and each argument, quoted
// by QuoteWindowsArgument, joined by single spaces. A NUL in any of them would
// end the line early; the runner refuses such calls before building one.
std::wstring BuildWindowsCommandLine(const std::wstring& executable,
                                     const std::vector<std::wstring>& arguments);

}  // namespace vlm
