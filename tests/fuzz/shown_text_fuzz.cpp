// ShowableText on any UTF-16 text. Input: the text's units, little-endian.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "hidden_characters.h"
#include "messages/shown_text.h"

namespace {

using vlm::fuzz::Check;

bool IsBreak(wchar_t unit) { return unit == L'\r' || unit == L'\n'; }

bool IsInputBreak(wchar_t unit) { return IsBreak(unit) || unit == 0x2028 || unit == 0x2029; }

// Characters the window must never get: C0 but tab (the breaks aside), DEL,
// C1 and every character of the generated table, found by a plain walk.
bool IsHiddenCode(std::uint32_t code) {
  if ((code < 0x20 && code != L'\t') || (code >= 0x7F && code < 0xA0)) return true;
  for (const vlm::CodePointRange& range : vlm::kHiddenCharacters) {
    if (code >= range.first && code <= range.last) return true;
  }
  return false;
}

bool IsControl(wchar_t unit) { return IsHiddenCode(static_cast<std::uint32_t>(unit)); }

bool IsHigh(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::uint32_t PairCode(wchar_t high, wchar_t low) {
  return 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
         (static_cast<std::uint32_t>(low) - 0xDC00);
}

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
      if (IsHiddenCode(PairCode(unit, text[i + 1]))) {
        content.push_back(vlm::kShownControlStandIn);
      } else {
        content.append(text, i, 2);
      }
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
  // Nothing but whole lines: no control but tab, no hidden character (alone
  // or as a pair), no lone surrogate, every break a CR LF followed by the
  // indent, none at the end.
  const std::wstring indent = vlm::kShownContinuationIndent;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const wchar_t unit = shown[i];
    Check(IsBreak(unit) || (!IsInputBreak(unit) && !IsControl(unit)));
    if (IsHigh(unit)) {
      Check(i + 1 < shown.size() && IsLow(shown[i + 1]));
      Check(!IsHiddenCode(PairCode(unit, shown[i + 1])));
    }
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
