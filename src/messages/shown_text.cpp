#include "messages/shown_text.h"

#include <cstdint>

namespace vlm {
namespace {

// LF, CR and the two Unicode separators whose only meaning is a new line or
// paragraph. NEL, like VT and FF, is a control that other rules also break
// at; it gets the stand-in with the other C1 controls, which hides nothing.
bool IsLineBreak(std::uint32_t unit) {
  return unit == 0x0A || unit == 0x0D || unit == 0x2028 || unit == 0x2029;
}

// Besides the controls and the bidirectional marks: DEL, the zero-width
// space, joiners and word joiner, the invisible operators and the byte order
// mark, which would hide or glue text without showing anything.
bool IsHiddenControl(std::uint32_t unit) {
  if (unit < 0x20) return unit != 0x09;
  return (unit >= 0x7F && unit <= 0x9F) || unit == 0x061C || (unit >= 0x200B && unit <= 0x200F) ||
         (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2060 && unit <= 0x2064) ||
         (unit >= 0x2066 && unit <= 0x2069) || unit == 0xFEFF;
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
      shown.append(text.substr(i, 2));
      ++i;
    } else if (IsHiddenControl(unit) || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      shown.push_back(kShownControlStandIn);
    } else {
      shown.push_back(text[i]);
    }
  }
  return shown;
}

}  // namespace vlm
