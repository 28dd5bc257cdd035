/*
 * Reads the announced body length from a response whose head has arrived. Two readers share one
 * text query: a strict one that accepts digits only, and a lenient one that takes the leading
 * number. QueryAnnouncedLength adds the Transfer-Encoding test before using the strict one.
 */
#include "net/response_headers.h"

#include <cwchar>
#include <limits>

namespace vlm {
namespace {

constexpr DWORD kContentLengthBytes = 128;

bool QueryContentLengthText(HINTERNET request, std::wstring& text) {
  wchar_t buffer[kContentLengthBytes / sizeof(wchar_t)] = {};
  DWORD size = sizeof(buffer);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           buffer, &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  buffer[(sizeof(buffer) / sizeof(wchar_t)) - 1] = L'\0';
  text = buffer;
  return true;
}

}  // namespace

bool QueryContentLength(HINTERNET request, std::uint64_t& length) {
  std::wstring text;
  if (!QueryContentLengthText(request, text) || text.empty()) return false;
  std::uint64_t value = 0;
  for (wchar_t unit : text) {
    if (unit < L'0' || unit > L'9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(unit - L'0');
    // Checks before multiplying, so the value never wraps: after 1844674407370955161 a digit 5
    // still fits 64 bits, a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  length = value;
  return true;
}

bool QueryContentLengthLeadingNumber(HINTERNET request, std::uint64_t& length) {
  std::wstring text;
  if (!QueryContentLengthText(request, text)) return false;
  // Text without a leading number gives 0 and still returns true; a number too large gives the
  // largest 64-bit value.
  length = std::wcstoull(text.c_str(), nullptr, 10);
  return true;
}

bool QueryAnnouncedLength(HINTERNET request, std::uint64_t& length) {
  // Without an output buffer, a header that exists shows itself by ERROR_INSUFFICIENT_BUFFER.
  DWORD size = 0;
  // Any Transfer-Encoding makes Content-Length meaningless for the body.
  if (WinHttpQueryHeaders(request, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX) ||
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    return false;
  }
  return QueryContentLength(request, length);
}

}  // namespace vlm
