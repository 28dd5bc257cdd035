// Reading the response head of a WinHTTP request. Includes winhttp.h.
#pragma once

#include <cstdint>
#include <string>

#include "net/winhttp_handle.h"

namespace vlm {

// The Content-Length header when it is a plain decimal number (digits only,
// no sign or space, no overflow), read into a zero-filled 128-byte buffer.
// False when it is absent, does not fit or is anything else.
bool QueryContentLength(HINTERNET request, std::uint64_t& length);

// The Content-Length header read as wcstoull reads it: leading white space
// and a sign allowed, the leading digits taken, whatever follows ignored (0
// when there are none). False when the header is absent or does not fit.
// For comparing with a pinned size, where "3717797x" must not pass as no
// length at all; the body's end is judged by QueryAnnouncedLength alone.
bool QueryContentLengthLeadingNumber(HINTERNET request, std::uint64_t& length);

// QueryContentLength when the body is not chunked either. False otherwise;
// the body's end is then only known from the connection.
bool QueryAnnouncedLength(HINTERNET request, std::uint64_t& length);

}  // namespace vlm
