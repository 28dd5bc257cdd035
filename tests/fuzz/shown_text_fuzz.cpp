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

// Controls the window must never get: C0 but tab (the breaks aside), C1 and
// the bidirectional ones.
bool IsControl(wchar_t unit) {
  static constexpr wchar_t kBidi[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                      0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  if ((unit < 0x20 && unit != L'\t') || (unit >= 0x80 && unit < 0xA0)) return true;
  for (wchar_t bidi : kBidi) {
    if (unit == bidi) return true;
  }
  return false;
}

// The text without its line breaks, each control as the window shows it.
std::wstring Content(const std::wstring& text) {
  std::wstring content;
  for (wchar_t unit : text) {
    if (IsInputBreak(unit)) continue;
    content.push_back(IsControl(unit) ? vlm::kShownControlStandIn : unit);
  }
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = vlm::fuzz::Utf16Units(data, size);
  const std::wstring shown = vlm::ShowableText(text);
  // Nothing but whole lines: no control but tab, every break a CR LF, none at the end.
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const wchar_t unit = shown[i];
    Check(IsBreak(unit) || (!IsInputBreak(unit) && !IsControl(unit)));
    if (unit == L'\r') Check(i + 1 < shown.size() && shown[i + 1] == L'\n');
    if (unit == L'\n') Check(i > 0 && shown[i - 1] == L'\r');
  }
  Check(shown.empty() || !IsBreak(shown.back()));
  // Every character is kept, in order.
  Check(Content(shown) == Content(text));
  Check(vlm::ShowableText(shown) == shown);
  return 0;
}
