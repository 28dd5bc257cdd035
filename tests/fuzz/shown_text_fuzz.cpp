// ShowableText on any UTF-16 text. Input: the text's units, little-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "messages/shown_text.h"

namespace {

using vlm::fuzz::Check;

bool IsBreak(wchar_t unit) { return unit == L'\r' || unit == L'\n'; }

bool IsInputBreak(wchar_t unit) { return IsBreak(unit) || unit == 0x2028 || unit == 0x2029; }

// Characters the window must never get: C0 but tab (the breaks aside), DEL,
// C1, the bidirectional ones and the invisible ones.
bool IsControl(wchar_t unit) {
  static constexpr wchar_t kHidden[] = {0x061C, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A,
                                        0x202B, 0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2062,
                                        0x2063, 0x2064, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF};
  if ((unit < 0x20 && unit != L'\t') || (unit >= 0x7F && unit < 0xA0)) return true;
  for (wchar_t hidden : kHidden) {
    if (unit == hidden) return true;
  }
  return false;
}

bool IsHigh(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text without its line breaks (and the indent behind each), each hidden
// character and each lone surrogate as the window shows it.
std::wstring Content(const std::wstring& text, bool shown) {
  std::wstring content;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (IsInputBreak(unit)) {
      if (shown && unit == L'\n') i += std::wstring(vlm::kShownContinuationIndent).size();
      continue;
    }
    if (IsHigh(unit) && i + 1 < text.size() && IsLow(text[i + 1])) {
      content.append(text, i, 2);
      ++i;
      continue;
    }
    content.push_back(IsControl(unit) || IsHigh(unit) || IsLow(unit) ? vlm::kShownControlStandIn
                                                                     : unit);
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = vlm::fuzz::Utf16Units(data, size);
  const std::wstring shown = vlm::ShowableText(text);
  // Nothing but whole lines: no control but tab, no lone surrogate, every
  // break a CR LF followed by the indent, none at the end.
  const std::wstring indent = vlm::kShownContinuationIndent;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const wchar_t unit = shown[i];
    Check(IsBreak(unit) || (!IsInputBreak(unit) && !IsControl(unit)));
    if (IsHigh(unit)) Check(i + 1 < shown.size() && IsLow(shown[i + 1]));
    if (IsLow(unit)) Check(i > 0 && IsHigh(shown[i - 1]));
    if (unit == L'\r') Check(i + 1 < shown.size() && shown[i + 1] == L'\n');
    if (unit == L'\n') {
      Check(i > 0 && shown[i - 1] == L'\r');
      Check(shown.compare(i + 1, indent.size(), indent) == 0);
    }
  }
  Check(shown.empty() || !IsBreak(shown.back()));
  // Every character is kept, in order.
  Check(Content(shown, true) == Content(text, false));
  // Once whole, a line stays as it is.
  if (shown.find(L'\n') == std::wstring::npos) Check(vlm::ShowableText(shown) == shown);
  return 0;
}
