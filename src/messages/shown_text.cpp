#include "messages/shown_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "hidden_characters.h"

namespace vlm {
namespace {

// LF, CR and the two Unicode separators whose only meaning is a new line or
// paragraph. NEL, like VT and FF, is a control that other rules also break
// at; it gets the stand-in with the other C1 controls, which hides nothing.
bool IsLineBreak(std::uint32_t unit) {
  return unit == 0x0A || unit == 0x0D || unit == 0x2028 || unit == 0x2029;
}

// The controls (C0 but tab, DEL, C1) and the characters of the generated
// table: the format characters and the others that Unicode marks as shown as
// nothing, which would hide, glue or reorder text without showing anything.
bool IsHiddenCharacter(std::uint32_t code) {
  if (code < 0x20) return code != 0x09;
  if (code >= 0x7F && code <= 0x9F) return true;
  const auto* end = std::end(kHiddenCharacters);
  const auto* range = std::upper_bound(
      std::begin(kHiddenCharacters), end, code,
      [](std::uint32_t value, const CodePointRange& r) { return value < r.first; });
  return range != std::begin(kHiddenCharacters) && code <= (range - 1)->last;
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::uint32_t UnitOf(wchar_t unit) { return static_cast<std::uint32_t>(unit); }

}  // namespace

std::wstring ShowableText(std::wstring_view text) {
  while (!text.empty() && IsLineBreak(UnitOf(text.back()))) text.remove_suffix(1);
  std::wstring shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = UnitOf(text[i]);
    if (IsLineBreak(unit)) {
      shown += L"\r\n";
      shown += kShownContinuationIndent;
      if (unit == 0x0D && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else if (IsHighSurrogate(unit) && i + 1 < text.size() &&
               IsLowSurrogate(UnitOf(text[i + 1]))) {
      const std::uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (UnitOf(text[i + 1]) - 0xDC00);
      if (IsHiddenCharacter(code)) {
        shown.push_back(kShownControlStandIn);
      } else {
        shown.append(text.substr(i, 2));
      }
      ++i;
    } else if (IsHiddenCharacter(unit) || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      shown.push_back(kShownControlStandIn);
    } else {
      shown.push_back(text[i]);
    }
  }
  return shown;
}

}  // namespace vlm
