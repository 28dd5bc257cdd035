/*
 * Sends one JSON POST and collects its whole answer in memory. PostJson checks the URL, splits it
 * and calls the attempt function, a second time only after a secure-channel failure.
 * PostJsonAttempt copies the arguments into a shared PostAttempt, lets RunWatched execute
 * RunPostAttempt on a request thread, and copies the results back only if the request finished.
 * The caller's own variables are therefore never touched by the request thread.
 */
#include "net/json_api.h"

#include <iterator>
#include <memory>

#include "net/request_watch.h"
#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"

namespace vlm {
namespace {

constexpr wchar_t kJsonContentTypeHeader[] = L"Content-Type: application/json\r\n";

// One attempt as its request thread runs it, on copies of the caller's
// arguments; the caller takes the results once the request is finished.
struct PostAttempt {
  // The watch is shared with the caller in RunWatched, which reads the phase and byte count while
  // the thread runs.
  std::shared_ptr<RequestWatch> watch;
  HttpsUrlParts parts;
  std::string body;
  bool tls12_only;
  // Starts as the caller's value, so a status that cannot be read leaves that value unchanged
  // after the copy back.
  std::uint32_t status_code;
  std::string response_body;
  std::string error_text;
  std::uint32_t last_error = 0;
  bool succeeded = false;
};

bool RunPostAttempt(PostAttempt& attempt) {
  const HttpsUrlParts& parts = attempt.parts;
  const std::string& body = attempt.body;
  std::uint32_t& status_code = attempt.status_code;
  std::string& response_body = attempt.response_body;
  std::string& error_text = attempt.error_text;
  std::uint32_t& last_error = attempt.last_error;
  RequestWatch& watch = *attempt.watch;

  UniqueWinHttpHandle session = OpenSecureSession(
      attempt.tls12_only, static_cast<std::int32_t>(watch.limits.receive_timeout_ms), error_text);
  if (!session) return false;
  HttpsRequest opened;
  switch (OpenHttpsRequest(session.get(), parts, L"POST", watch.limits.max_header_bytes, opened,
                           last_error)) {
    case OpenRequestResult::kOpened:
      break;
    case OpenRequestResult::kOpenFailed:
      error_text = WinHttpErrorText("WinHTTP connect/open failed", last_error);
      return false;
    case OpenRequestResult::kRedirectPolicyFailed:
      error_text = "WinHTTP redirect policy failed";
      return false;
  }
  const UniqueWinHttpHandle& request = opened.request;

  // Length without the terminating null, which must not be sent as part of the header.
  const DWORD header_units = static_cast<DWORD>(std::size(kJsonContentTypeHeader) - 1);
  const DWORD body_bytes = static_cast<DWORD>(body.size());
  last_error = SendAndReceiveHead(request.get(), watch, kJsonContentTypeHeader, header_units,
                                  body.data(), body_bytes);
  if (last_error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    error_text = "API response headers too large";
    return false;
  }
  if (last_error != 0) {
    error_text = WinHttpErrorText("WinHTTP POST request failed", last_error);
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
  // False for a chunked answer or an unusable Content-Length; the end of the data is then accepted
  // without a length check.
  const bool length_known = QueryAnnouncedLength(request.get(), announced);

  response_body.clear();
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.get(), &available)) {
      error_text = WinHttpErrorText("WinHttpQueryDataAvailable failed", GetLastError());
      return false;
    }
    if (available == 0) {
      // With 500 announced and 300 received, the attempt fails here rather than passing on a
      // truncated body.
      if (length_known && response_body.size() != announced) {
        error_text = "API response incomplete vs Content-Length";
        return false;
      }
      return true;
    }
    const std::size_t old_size = response_body.size();
    // Subtracting avoids an overflow in the sum, and cannot wrap because old_size has passed this
    // same check. With 1048000 bytes held, 576 more are accepted and 577 refused.
    if (available > kMaxApiResponseBytes - old_size) {
      error_text = "API response too large";
      return false;
    }
    // Grown first so that WinHttpReadData writes straight into the string; the resize after the
    // read cuts off what was not filled.
    response_body.resize(old_size + available);
    DWORD received = 0;
    if (!WinHttpReadData(request.get(), &response_body[old_size], available, &received)) {
      error_text = WinHttpErrorText("WinHttpReadData failed", GetLastError());
      return false;
    }
    received = received < available ? received : available;
    response_body.resize(old_size + received);
    // The count feeds the caller's low-speed check, so it changes under the watch's lock. Once the
    // caller has given up, reading stops without an error text, since nobody collects this
    // attempt's results.
    if (!UnlessAbandoned(watch, [&] {
          watch.body_bytes += received;
          return true;
        })) {
      return false;
    }
  }
}

}  // namespace

bool PostJsonAttempt(const HttpsUrlParts& parts, const std::string& body, bool tls12_only,
                     std::uint32_t& status_code, std::string& response_body,
                     std::string& error_text, std::uint32_t& last_error) {
  last_error = 0;
  const RequestWaitLimits limits = CurrentWaitLimits().api;
  // The lambda below holds its own reference, so an abandoned thread can go on using the attempt
  // and its watch after this function has returned.
  auto attempt = std::make_shared<PostAttempt>(PostAttempt{std::make_shared<RequestWatch>(limits),
                                                           parts, body, tls12_only, status_code,
                                                           response_body, error_text});
  // Nothing to do on abandonment: the thread works only on the shared copies.
  const WatchEnd end = RunWatched(
      attempt->watch, [attempt] { attempt->succeeded = RunPostAttempt(*attempt); }, [] {});
  if (end == WatchEnd::kFinished) {
    status_code = attempt->status_code;
    response_body = std::move(attempt->response_body);
    error_text = attempt->error_text;
    last_error = attempt->last_error;
    return attempt->succeeded;
  }
  // The attempt is not read here, as its thread may still be writing to it. last_error stays 0, so
  // PostJson does not repeat a request that timed out or was stopped.
  error_text = UnfinishedRequestText(end, {"API request", "API response", "API request"}, limits);
  return false;
}

bool PostJson(const std::wstring& url, const std::string& body, std::uint32_t& status_code,
              std::string& response_body, std::string& error_text, PostJsonAttemptFn attempt) {
  if (!IsAllowedHttpsUrl(url, false)) {
    error_text = "Refusing untrusted API URL";
    return false;
  }
  HttpsUrlParts parts;
  // The result needs no check: IsAllowedHttpsUrl accepts only URLs that CrackHttpsUrl can split.
  CrackHttpsUrl(url, parts);

  std::uint32_t last_error = 0;
  if (attempt(parts, body, false, status_code, response_body, error_text, last_error)) return true;
  // Other failures are not retried, so a POST that may already have reached the server is not sent
  // twice.
  if (last_error != ERROR_WINHTTP_SECURE_FAILURE) return false;
  return attempt(parts, body, true, status_code, response_body, error_text, last_error);
}

}  // namespace vlm
