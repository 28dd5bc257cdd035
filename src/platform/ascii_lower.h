// Locale-free lower-casing of the ASCII letters A to Z; every other code unit
// is left as it is. Win32-free.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

std::wstring AsciiLower(std::wstring_view text);
std::string AsciiLower(std::string_view text);
std::u16string AsciiLower(std::u16string_view text);  // UTF-16 on every host

}  // namespace vlm
