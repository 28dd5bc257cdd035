// JSON API client: one POST to the vendor API host, no redirects followed,
// the answer capped at 1 MiB. Win32-free header.
#pragma once

#include <cstdint>
#include <string>

#include "net/https_url.h"

namespace vlm {

inline constexpr std::size_t kMaxApiResponseBytes = 1048576;

// One attempt on its own session, on a thread of its own whose every wait has
// an end (CurrentWaitLimits().api: sending, the response head within the
// receive time-out and no larger than the header cap, the body above the
// low-speed floor; past one the attempt fails at once). True when a complete
// response arrived, whatever its status; `status_code` is written only when
// it can be read and `response_body` is emptied when reading starts. On false `error_text` says
// why and `last_error` holds the Windows error code of the failing WinHTTP
// call (0 when the failure has none).
bool PostJsonAttempt(const HttpsUrlParts& parts, const std::string& body, bool tls12_only,
                     std::uint32_t& status_code, std::string& response_body,
                     std::string& error_text, std::uint32_t& last_error);

using PostJsonAttemptFn = bool (*)(const HttpsUrlParts& parts, const std::string& body,
                                   bool tls12_only, std::uint32_t& status_code,
                                   std::string& response_body, std::string& error_text,
                                   std::uint32_t& last_error);

// POSTs `body` (sent byte for byte as application/json) to `url`, which must
// be on the vendor API host. Returns true with the status and body of a
// complete response; a redirect comes back as its status. A secure-channel
// failure of the first attempt is retried once with TLS 1.2 alone. On true
// `error_text` may still hold the text of a failed first attempt. `attempt` is
// replaceable so tests can inject the error codes that a live server cannot
// provoke.
bool PostJson(const std::wstring& url, const std::string& body, std::uint32_t& status_code,
              std::string& response_body, std::string& error_text,
              PostJsonAttemptFn attempt = PostJsonAttempt);

}  // namespace vlm
