#include "net/download.h"

#include <cwchar>
#include <vector>

#include "build_constants.h"
#include "net/https_request.h"
#include "net/https_url.h"
#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"

namespace vlm {
namespace {

constexpr int kMaxRedirects = 5;
constexpr DWORD kMaxLocationBytes = 16384;

enum class HopResult { kDone, kFailed, kRedirect, kRetryWithTls12 };

// Per-call state of the hop loop.
struct DownloadCall {
  const std::wstring& output_path;
  std::uint64_t max_bytes;
  bool allow_release_hosts;
  std::uint64_t pinned_size;
  const DownloadProgressFn& progress;
  HttpsExchangeFn exchange;
  std::string& error_text;
  RequestWaitLimits limits;

  std::wstring url;
  int redirects = 0;
  bool tls12_fallback = false;
};

bool IsFollowedRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DWORD QueryStatusCode(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

// Resolves the Location header of a followed redirect into call.url.
HopResult TakeRedirect(DownloadCall& call, HINTERNET request, const std::wstring& current_host) {
  DWORD size = 0;
  const BOOL sized = WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION,
                                         WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                         &size, WINHTTP_NO_HEADER_INDEX);
  if (sized || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 ||
      size > kMaxLocationBytes) {
    call.error_text = "Missing or oversized redirect Location header";
    return HopResult::kFailed;
  }
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                           buffer.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return HopResult::kFailed;
  }
  std::wstring location(buffer.data(), size / sizeof(wchar_t));
  while (!location.empty() && location.back() == L'\0') location.pop_back();

  std::wstring next = ResolveRedirectUrl(current_host, location);
  if (next.empty()) {
    call.error_text = "Invalid redirect Location header";
    return HopResult::kFailed;
  }
  if (call.redirects >= kMaxRedirects) {
    call.error_text = "Too many redirects";
    return HopResult::kFailed;
  }
  call.url = std::move(next);
  ++call.redirects;
  return HopResult::kRedirect;
}

// A 200 whose Content-Length is a non-zero number other than the pinned size
// is refused before the file is created; anything unreadable skips the check.
bool ContentLengthMatchesPin(HINTERNET request, std::uint64_t pinned_size) {
  std::wstring text;
  if (!QueryContentLengthText(request, text)) return true;
  const unsigned long long announced = std::wcstoull(text.c_str(), nullptr, 10);
  return announced == 0 || announced == pinned_size;
}

// Streams the body into a new output file; the file is deleted on every
// failure, and when the body turns out to be empty.
bool SaveBody(DownloadCall& call, HttpsRequest& request) {
  UniqueFileHandle file(CreateFileW(call.output_path.c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    call.error_text = "Cannot open output file";
    return false;
  }
  ScopeExit remove_partial([&] {
    file.reset();
    DeleteFileW(call.output_path.c_str());
  });

  // A connection that ends early looks like the end of the body to the
  // platform; the announced length tells the two apart.
  std::uint64_t announced = 0;
  const bool length_known = QueryAnnouncedLength(request.request.get(), announced);

  std::uint64_t total = 0;
  BodyReader reader(request);
  for (;;) {
    const unsigned char* data = nullptr;
    std::uint32_t received = 0;
    const BodyRead read = NextBodyPiece(reader, data, received);
    if (read == BodyRead::kEnd) break;
    if (read == BodyRead::kAvailabilityFailed) {
      call.error_text = "WinHttpQueryDataAvailable failed";
      return false;
    }
    if (read == BodyRead::kReadFailed) {
      call.error_text = "WinHttpReadData failed";
      return false;
    }
    if (read == BodyRead::kTooSlow) {
      call.error_text = "Download too slow (fewer than " +
                        std::to_string(call.limits.min_bytes_per_window) + " bytes in " +
                        std::to_string(call.limits.receive_timeout_ms / 1000) + " s)";
      return false;
    }
    total += received;
    if (total > call.max_bytes) {
      call.error_text = "Download exceeded size limit";
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), data, received, &written, nullptr) || written != received) {
      call.error_text = "Disk write failed";
      return false;
    }
    if (call.progress) call.progress(total, length_known ? announced : 0);
  }

  if (total == 0) return false;  // the scope guard removes the empty file
  if (length_known && total != announced) {
    call.error_text = "Download incomplete vs Content-Length";
    return false;
  }
  file.reset();
  remove_partial.release();
  return true;
}

HopResult RunHop(DownloadCall& call) {
  if (!IsAllowedHttpsUrl(call.url, call.allow_release_hosts)) {
    call.error_text = "Refusing untrusted download URL";
    return HopResult::kFailed;
  }
  HttpsUrlParts parts;
  CrackHttpsUrl(call.url, parts);

  // Only the caller's own first URL is pinned; redirect targets are chosen by
  // the release host and checked by the allowlist alone.
  if (call.allow_release_hosts && call.redirects == 0 && parts.host == kReleaseMainHost &&
      !HasPinnedReleasePath(parts.path)) {
    call.error_text = "Refusing unexpected GitHub release path";
    return HopResult::kFailed;
  }

  UniqueWinHttpHandle session =
      OpenSecureSession(call.tls12_fallback, static_cast<std::int32_t>(call.limits.receive_timeout_ms),
                        call.error_text);
  if (!session) return HopResult::kFailed;
  HttpsRequest opened;
  std::uint32_t open_error = 0;
  switch (OpenHttpsRequest(session.get(), parts, L"GET", call.limits, opened, open_error)) {
    case OpenRequestResult::kOpened:
      break;
    case OpenRequestResult::kOpenFailed:
      call.error_text = "WinHTTP connect failed";
      return HopResult::kFailed;
    case OpenRequestResult::kRedirectPolicyFailed:
      call.error_text = "WinHTTP redirect policy failed";
      return HopResult::kFailed;
  }
  const UniqueWinHttpHandle& request = opened.request;

  const std::uint32_t error = call.exchange(opened, call.tls12_fallback);
  if (error == ERROR_WINHTTP_SECURE_FAILURE && !call.tls12_fallback) {
    call.tls12_fallback = true;
    return HopResult::kRetryWithTls12;
  }
  if (error == ERROR_TIMEOUT) {
    call.error_text = "Download timed out waiting for response headers";
    return HopResult::kFailed;
  }
  if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    call.error_text = "Download response headers too large";
    return HopResult::kFailed;
  }
  if (error != 0) {
    call.error_text = "WinHTTP GET failed (err=" + std::to_string(error) + ")";
    return HopResult::kFailed;
  }

  const DWORD status = QueryStatusCode(request.get());
  if (call.allow_release_hosts && IsFollowedRedirect(status)) {
    return TakeRedirect(call, request.get(), parts.host);
  }
  if (status != 200) {
    call.error_text = "HTTP error " + std::to_string(status);
    return HopResult::kFailed;
  }
  if (call.pinned_size != 0 && !ContentLengthMatchesPin(request.get(), call.pinned_size)) {
    call.error_text = "Content-Length mismatch vs pinned size";
    return HopResult::kFailed;
  }
  return SaveBody(call, opened) ? HopResult::kDone : HopResult::kFailed;
}

}  // namespace

std::uint32_t SendGetRequest(HttpsRequest& request, bool /*tls12_only*/) {
  return SendAndReceiveHead(request, nullptr, 0, nullptr, 0);
}

bool DownloadHttpsFile(const std::wstring& url, const std::wstring& output_path,
                       std::uint64_t max_bytes, bool allow_release_hosts, std::string& error_text,
                       std::uint64_t pinned_size, const DownloadProgressFn& progress,
                       HttpsExchangeFn exchange) {
  DownloadCall call{output_path, max_bytes, allow_release_hosts, pinned_size, progress, exchange,
                    error_text, CurrentWaitLimits().download, url};
  for (;;) {
    switch (RunHop(call)) {
      case HopResult::kDone:
        return true;
      case HopResult::kFailed:
        return false;
      case HopResult::kRedirect:
      case HopResult::kRetryWithTls12:
        break;
    }
  }
}

std::string DownloadFailureText(const std::string& error_text) {
  return error_text.empty() ? std::string("Download failed: empty or unreadable response") : error_text;
}

}  // namespace vlm
