#include "net/json_api.h"

#include <iterator>

#include "net/https_request.h"
#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"

namespace vlm {
namespace {

constexpr wchar_t kJsonContentTypeHeader[] = L"Content-Type: application/json\r\n";

}  // namespace

bool PostJsonAttempt(const HttpsUrlParts& parts, const std::string& body, bool tls12_only,
                     std::uint32_t& status_code, std::string& response_body,
                     std::string& error_text, std::uint32_t& last_error) {
  last_error = 0;
  const RequestWaitLimits& limits = CurrentWaitLimits().api;
  UniqueWinHttpHandle session = OpenSecureSession(
      tls12_only, static_cast<std::int32_t>(limits.receive_timeout_ms), error_text);
  if (!session) return false;
  HttpsRequest opened;
  switch (OpenHttpsRequest(session.get(), parts, L"POST", limits, opened, last_error)) {
    case OpenRequestResult::kOpened:
      break;
    case OpenRequestResult::kOpenFailed:
      error_text = "WinHTTP connect/open failed";
      return false;
    case OpenRequestResult::kRedirectPolicyFailed:
      error_text = "WinHTTP redirect policy failed";
      return false;
  }
  const UniqueWinHttpHandle& request = opened.request;

  const DWORD header_units = static_cast<DWORD>(std::size(kJsonContentTypeHeader) - 1);
  const DWORD body_bytes = static_cast<DWORD>(body.size());
  last_error = SendAndReceiveHead(opened, kJsonContentTypeHeader, header_units, body.data(),
                                  body_bytes);
  if (last_error == ERROR_TIMEOUT) {
    error_text = "API request timed out waiting for response headers";
    return false;
  }
  if (last_error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    error_text = "API response headers too large";
    return false;
  }
  if (last_error != 0) {
    error_text = "WinHTTP POST request failed (err=" + std::to_string(last_error) + ")";
    return false;
  }

  DWORD status = 0;
  DWORD status_size = sizeof(status);
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                          WINHTTP_NO_HEADER_INDEX)) {
    status_code = status;
  }

  // A connection that ends early looks like the end of the body to the
  // platform; the announced length tells the two apart.
  std::uint64_t announced = 0;
  const bool length_known = QueryAnnouncedLength(request.get(), announced);

  response_body.clear();
  BodyReader reader(opened);
  for (;;) {
    const unsigned char* data = nullptr;
    std::uint32_t received = 0;
    switch (NextBodyPiece(reader, data, received)) {
      case BodyRead::kPiece:
        break;
      case BodyRead::kEnd:
        if (length_known && response_body.size() != announced) {
          error_text = "API response incomplete vs Content-Length";
          return false;
        }
        return true;
      case BodyRead::kAvailabilityFailed:
        error_text = "WinHttpQueryDataAvailable failed";
        return false;
      case BodyRead::kReadFailed:
        error_text = "WinHttpReadData failed";
        return false;
      case BodyRead::kTooSlow:
        error_text = "API response too slow (fewer than " +
                     std::to_string(limits.min_bytes_per_window) + " bytes in " +
                     std::to_string(limits.receive_timeout_ms / 1000) + " s)";
        return false;
    }
    if (received > kMaxApiResponseBytes - response_body.size()) {
      error_text = "API response too large";
      return false;
    }
    response_body.append(reinterpret_cast<const char*>(data), received);
  }
}

bool PostJson(const std::wstring& url, const std::string& body, std::uint32_t& status_code,
              std::string& response_body, std::string& error_text, PostJsonAttemptFn attempt) {
  if (!IsAllowedHttpsUrl(url, false)) {
    error_text = "Refusing untrusted API URL";
    return false;
  }
  HttpsUrlParts parts;
  CrackHttpsUrl(url, parts);

  std::uint32_t last_error = 0;
  if (attempt(parts, body, false, status_code, response_body, error_text, last_error)) return true;
  if (last_error != ERROR_WINHTTP_SECURE_FAILURE) return false;
  return attempt(parts, body, true, status_code, response_body, error_text, last_error);
}

}  // namespace vlm
