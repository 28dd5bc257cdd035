/*
 * Lower-cases a copy of the text through one template shared by the three string types, so the
 * input stays untouched.
 */
#include "platform/ascii_lower.h"

namespace vlm {
namespace {

template <typename Char>
std::basic_string<Char> LowerAsciiLetters(std::basic_string_view<Char> text) {
  std::basic_string<Char> out(text);
  for (Char& c : out) {
    // For 'Q', 81 - 65 + 97 gives 113, which is 'q'.
    if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
  }
  return out;
}

}  // namespace

std::wstring AsciiLower(std::wstring_view text) { return LowerAsciiLetters(text); }
std::string AsciiLower(std::string_view text) { return LowerAsciiLetters(text); }
std::u16string AsciiLower(std::u16string_view text) { return LowerAsciiLetters(text); }

}  // namespace vlm
