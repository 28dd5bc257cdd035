/*
 * Converts in two passes: the first call measures the output, the second fills a string of that
 * size. Both directions pass explicit lengths, so embedded nulls survive and no terminator is
 * counted.
 */
#include "platform/text_encoding.h"

#include <windows.h>

#include <climits>

namespace vlm {

std::wstring Utf8ToWide(std::string_view bytes) {
  // The converter takes an int length and rejects zero, hence both bounds.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
  const int source_length = static_cast<int>(bytes.size());
  // Counted in UTF-16 units: the two bytes C3 A9 need 1, a four-byte sequence needs 2.
  const int needed = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), source_length, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring text(static_cast<std::size_t>(needed), L'\0');
  const int converted =
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), source_length, &text[0], needed);
  if (converted <= 0) return std::wstring();
  text.resize(static_cast<std::size_t>(converted));
  return text;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
  const int source_length = static_cast<int>(text.size());
  // Counted in bytes: U+20AC, one unit, needs 3. The default-character arguments must be null for
  // CP_UTF8.
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), source_length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string bytes(static_cast<std::size_t>(needed), '\0');
  const int converted = WideCharToMultiByte(CP_UTF8, 0, text.data(), source_length, &bytes[0],
                                            needed, nullptr, nullptr);
  if (converted <= 0) return std::string();
  bytes.resize(static_cast<std::size_t>(converted));
  return bytes;
}

}  // namespace vlm
