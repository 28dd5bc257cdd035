// Locale-free ASCII case mapping for host names, PATH entries and paths.
// Win32-free.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Maps the code units 'A' to 'Z' to 'a' to 'z' and leaves every other unit as
// it is, so non-ASCII letters are never folded by a locale's rules.
inline std::wstring AsciiLower(std::wstring_view text) {
  std::wstring lowered(text);
  for (wchar_t& unit : lowered) {
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
  }
  return lowered;
}

}  // namespace vlm
