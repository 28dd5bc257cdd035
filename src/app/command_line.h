// Process command-line rules. Win32-free.
#pragma once

#include <string>
#include <vector>

namespace vlm {

inline constexpr wchar_t kSelftestSwitch[] = L"--selftest";

// True when any argument after the program name (arguments[0]) equals
// "--selftest" exactly: same letter case, same dashes, nothing appended.
bool HasSelftestSwitch(const std::vector<std::wstring>& arguments);

}  // namespace vlm
