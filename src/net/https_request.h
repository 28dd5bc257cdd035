// One request on an asynchronous WinHTTP session, with an end to every wait:
// the platform does not always end a wait by itself (a blocked synchronous
// call outlives both its receive time-out and a close of its handle), so each
// operation is started, then waited for against a deadline of our own.
// Includes winhttp.h.
#pragma once

#include <cstdint>
#include <memory>

#include "net/https_url.h"
#include "net/wait_limits.h"
#include "net/winhttp_handle.h"

namespace vlm {

// What WinHTTP's callback shares with the waiting thread. WinHTTP may still
// call back, and fill the read buffer, after the waiting thread has given up
// and closed the request, so the state is freed by whichever of the two lets
// go last: the request's owner, or the callback when the handle-closing
// notice arrives.
struct AsyncRequestState;
struct AsyncRequestStateRelease {
  void operator()(AsyncRequestState* state) const;
};
using AsyncRequestStateRef = std::unique_ptr<AsyncRequestState, AsyncRequestStateRelease>;

// One request and its connection; the request is declared last so that it is
// closed first, and the shared state first so that it outlives both.
struct HttpsRequest {
  AsyncRequestStateRef state;
  UniqueWinHttpHandle connection;
  UniqueWinHttpHandle request;
};

enum class OpenRequestResult { kOpened, kOpenFailed, kRedirectPolicyFailed };

// Connects to the URL's host and port under an asynchronous session and opens
// a secure request for `verb` on its path, with WinHTTP's own redirect
// following switched off (callers judge every redirect themselves) and the
// response head capped at `limits.max_header_bytes`. On failure `last_error`
// holds the Windows error code.
OpenRequestResult OpenHttpsRequest(HINTERNET session, const HttpsUrlParts& parts,
                                   const wchar_t* verb, const RequestWaitLimits& limits,
                                   HttpsRequest& out, std::uint32_t& last_error);

// Sends the request (extra `headers` of `header_units` UTF-16 units and a
// `body` of `body_bytes`, either may be empty) and waits for the response
// head. Returns 0, or the Windows error code of the failing call:
// ERROR_TIMEOUT when the sending or the head did not complete within the
// limits, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW when the head is too large.
std::uint32_t SendAndReceiveHead(HttpsRequest& request, const wchar_t* headers,
                                 std::uint32_t header_units, const void* body,
                                 std::uint32_t body_bytes);

enum class BodyRead { kPiece, kEnd, kAvailabilityFailed, kReadFailed, kTooSlow };

// Reads a response body piece by piece: asks for the available byte count,
// then reads at most that many (and at most 64 KiB) at a time. From the first
// call on, every receive time-out of the request must bring at least
// `min_bytes_per_window` bytes, or the read ends with kTooSlow.
struct BodyReader {
  explicit BodyReader(HttpsRequest& request);

  HttpsRequest& request;
  std::uint64_t window_end_ms;
  std::uint64_t window_bytes = 0;
  std::uint32_t available = 0;
};

// kPiece: `data` and `size` hold the next bytes (valid until the next call).
BodyRead NextBodyPiece(BodyReader& reader, const unsigned char*& data, std::uint32_t& size);

}  // namespace vlm
