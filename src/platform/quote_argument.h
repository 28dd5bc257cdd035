// Windows command-line quoting. Win32-free, so it also builds on the host.
#pragma once

#include <string>

namespace vlm {

// Quotes one argument so that the standard parser of a Windows program
// (CommandLineToArgvW, the C runtime) yields it back unchanged.
std::wstring QuoteWindowsArgument(const std::wstring& argument);

}  // namespace vlm
