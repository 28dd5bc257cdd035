// Reading the response head of a WinHTTP request. Includes winhttp.h.
#pragma once

#include <cstdint>
#include <string>

#include "net/winhttp_handle.h"

namespace vlm {

// The Content-Length header as text, read into a zero-filled 128-byte buffer;
// false when it is absent or does not fit.
bool QueryContentLengthText(HINTERNET request, std::wstring& text);

// The Content-Length header when it is a plain decimal number (digits only,
// no sign or space, no overflow) and the body is not chunked. False otherwise;
// the body's end is then only known from the connection.
bool QueryAnnouncedLength(HINTERNET request, std::uint64_t& length);

}  // namespace vlm
