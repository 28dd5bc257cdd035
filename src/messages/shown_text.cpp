#include "messages/shown_text.h"

#include <cstdint>

namespace vlm {

std::wstring ShowableText(std::wstring_view text) {
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  std::wstring shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t unit = text[i];
    if (unit == L'\r' || unit == L'\n') {
      shown += L"\r\n";
      if (unit == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else if (static_cast<std::uint32_t>(unit) < 0x20 && unit != L'\t') {
      shown.push_back(kShownControlStandIn);
    } else {
      shown.push_back(unit);
    }
  }
  return shown;
}

}  // namespace vlm
