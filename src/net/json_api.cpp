#include "net/json_api.h"

#include <iterator>

#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"

namespace vlm {
namespace {

constexpr std::int32_t kApiReceiveTimeoutMs = 60000;
constexpr wchar_t kJsonContentTypeHeader[] = L"Content-Type: application/json\r\n";

}  // namespace

bool PostJsonAttempt(const HttpsUrlParts& parts, const std::string& body, bool tls12_only,
                     std::uint32_t& status_code, std::string& response_body,
                     std::string& error_text, std::uint32_t& last_error) {
  last_error = 0;
  UniqueWinHttpHandle session = OpenSecureSession(tls12_only, kApiReceiveTimeoutMs, error_text);
  if (!session) return false;
  HttpsRequest opened;
  switch (OpenHttpsRequest(session.get(), parts, L"POST", opened, last_error)) {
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
  if (!WinHttpSendRequest(request.get(), kJsonContentTypeHeader, header_units,
                          const_cast<char*>(body.data()), body_bytes, body_bytes, 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    last_error = GetLastError();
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
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
      error_text = "WinHttpQueryDataAvailable failed";
      return false;
    }
    if (available == 0) {
      if (length_known && response_body.size() != announced) {
        error_text = "API response incomplete vs Content-Length";
        return false;
      }
      return true;
    }
    const std::size_t old_size = response_body.size();
    if (available > kMaxApiResponseBytes - old_size) {
      error_text = "API response too large";
      return false;
    }
    response_body.resize(old_size + available);
    DWORD received = 0;
    if (!WinHttpReadData(request.get(), &response_body[old_size], available, &received)) {
      error_text = "WinHttpReadData failed";
      return false;
    }
    response_body.resize(old_size + (received < available ? received : available));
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
