#include "net/download.h"

#include <memory>
#include <vector>

#include "build_constants.h"
#include "net/https_url.h"
#include "net/request_watch.h"
#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"

namespace vlm {
namespace {

constexpr int kMaxRedirects = 5;
constexpr DWORD kReadBufferBytes = 65536;
constexpr DWORD kMaxLocationBytes = 16384;
// An empty body, and a Location header that could be sized but not read.
constexpr char kEmptyOrUnreadableText[] = "Download failed: empty or unreadable response";

enum class HopResult { kDone, kFailed, kRedirect, kRetryWithTls12 };

// Per-call state of the hop loop. It runs on the request thread and owns
// copies of everything it uses, so that a call its caller has given up on
// can run on safely; the output file and the progress callback belong to the
// caller and are touched only under the watch's lock.
struct DownloadCall {
  std::shared_ptr<RequestWatch> watch;
  std::wstring output_path;
  std::uint64_t max_bytes;
  bool allow_release_hosts;
  std::uint64_t pinned_size;
  DownloadProgressFn progress;
  HttpsExchangeFn exchange;
  std::string error_text;
  std::wstring url;

  int redirects = 0;
  bool tls12_fallback = false;
  UniqueFileHandle output{};  // open while the body is written
  bool succeeded = false;
};

// Closes and deletes a partial output file. Caller thread or, under the
// watch's lock, request thread.
void RemovePartialOutput(DownloadCall& call) {
  if (!call.output) return;
  call.output.reset();
  DeleteFileW(call.output_path.c_str());
}

bool IsFollowedRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

DWORD QueryStatusCode(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return status;
}

// Resolves the Location header of a followed redirect into call.url.
HopResult TakeRedirect(DownloadCall& call, HINTERNET request, const std::wstring& current_host) {
  DWORD size = 0;
  const BOOL sized =
      WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (sized || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 ||
      size > kMaxLocationBytes) {
    call.error_text = "Missing or oversized redirect Location header";
    return HopResult::kFailed;
  }
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                           buffer.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    call.error_text = kEmptyOrUnreadableText;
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

// A 200 whose Content-Length, read as wcstoull reads it, is a non-zero number
// other than the pinned size is refused before the file is created; anything
// else skips the check.
bool ContentLengthMatchesPin(HINTERNET request, std::uint64_t pinned_size) {
  std::uint64_t announced = 0;
  if (!QueryContentLengthLeadingNumber(request, announced)) return true;
  return announced == 0 || announced == pinned_size;
}

// Streams the body into a new output file; the file is deleted on every
// failure, and when the body turns out to be empty.
bool SaveBody(DownloadCall& call, HINTERNET request) {
  RequestWatch& watch = *call.watch;
  bool opened = false;
  if (!UnlessAbandoned(watch, [&] {
        call.output.reset(
            CreateFileW(call.output_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
        opened = static_cast<bool>(call.output);
        return true;
      })) {
    return false;
  }
  if (!opened) {
    call.error_text = "Cannot open output file";
    return false;
  }
  ScopeExit remove_partial([&] {
    UnlessAbandoned(watch, [&] {
      RemovePartialOutput(call);
      return true;
    });
  });

  // A connection that ends early looks like the end of the body to the
  // platform; the announced length tells the two apart.
  std::uint64_t announced = 0;
  const bool length_known = QueryAnnouncedLength(request, announced);

  std::vector<unsigned char> buffer(kReadBufferBytes);
  std::uint64_t total = 0;
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(request, &available)) {
    call.error_text = WinHttpErrorText("WinHttpQueryDataAvailable failed", GetLastError());
    return false;
  }
  while (available > 0) {
    while (available > 0) {
      const DWORD wanted = available < kReadBufferBytes ? available : kReadBufferBytes;
      DWORD received = 0;
      if (!WinHttpReadData(request, buffer.data(), wanted, &received)) {
        call.error_text = WinHttpErrorText("WinHttpReadData failed", GetLastError());
        return false;
      }
      if (received == 0) break;
      total += received;
      if (total > call.max_bytes) {
        call.error_text = "Download exceeded size limit";
        return false;
      }
      bool written_whole = false;
      if (!UnlessAbandoned(watch, [&] {
            watch.body_bytes += received;
            DWORD written = 0;
            written_whole =
                WriteFile(call.output.get(), buffer.data(), received, &written, nullptr) &&
                written == received;
            if (written_whole && call.progress) call.progress(total, length_known ? announced : 0);
            return true;
          })) {
        return false;
      }
      if (!written_whole) {
        call.error_text = "Disk write failed";
        return false;
      }
      available = received < available ? available - received : 0;
    }
    if (!WinHttpQueryDataAvailable(request, &available)) {
      call.error_text = WinHttpErrorText("WinHttpQueryDataAvailable failed", GetLastError());
      return false;
    }
  }

  if (total == 0) {
    call.error_text = kEmptyOrUnreadableText;
    return false;  // the scope guard removes the empty file
  }
  if (length_known && total != announced) {
    call.error_text = "Download incomplete vs Content-Length";
    return false;
  }
  remove_partial.release();
  UnlessAbandoned(watch, [&] {
    call.output.reset();
    return true;
  });
  return true;
}

HopResult RunHop(DownloadCall& call) {
  // A call that its caller gave up on makes no further request.
  if (!UnlessAbandoned(*call.watch, [] { return true; })) return HopResult::kFailed;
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

  UniqueWinHttpHandle session = OpenSecureSession(
      call.tls12_fallback, static_cast<std::int32_t>(call.watch->limits.receive_timeout_ms),
      call.error_text);
  if (!session) return HopResult::kFailed;
  HttpsRequest opened;
  std::uint32_t open_error = 0;
  switch (OpenHttpsRequest(session.get(), parts, L"GET", call.watch->limits.max_header_bytes,
                           opened, open_error)) {
    case OpenRequestResult::kOpened:
      break;
    case OpenRequestResult::kOpenFailed:
      call.error_text = WinHttpErrorText("WinHTTP connect failed", open_error);
      return HopResult::kFailed;
    case OpenRequestResult::kRedirectPolicyFailed:
      call.error_text = "WinHTTP redirect policy failed";
      return HopResult::kFailed;
  }
  const UniqueWinHttpHandle& request = opened.request;

  // Every hop, the one TLS 1.2 retry included, has a send window of its own.
  BeginSending(*call.watch);
  const std::uint32_t error = call.exchange(request.get(), *call.watch, call.tls12_fallback);
  if (error == ERROR_WINHTTP_SECURE_FAILURE && !call.tls12_fallback) {
    call.tls12_fallback = true;
    return HopResult::kRetryWithTls12;
  }
  if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    call.error_text = "Download response headers too large";
    return HopResult::kFailed;
  }
  if (error != 0) {
    call.error_text = WinHttpErrorText("WinHTTP GET failed", error);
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
  return SaveBody(call, request.get()) ? HopResult::kDone : HopResult::kFailed;
}

}  // namespace

std::uint32_t SendGetRequest(void* request, RequestWatch& watch, bool /*tls12_only*/) {
  return SendAndReceiveHead(request, watch, nullptr, 0, nullptr, 0);
}

bool DownloadHttpsFile(const std::wstring& url, const std::wstring& output_path,
                       std::uint64_t max_bytes, bool allow_release_hosts, std::string& error_text,
                       std::uint64_t pinned_size, const DownloadProgressFn& progress,
                       HttpsExchangeFn exchange) {
  const RequestWaitLimits limits = CurrentWaitLimits().download;
  auto call = std::make_shared<DownloadCall>(
      DownloadCall{std::make_shared<RequestWatch>(limits), output_path, max_bytes,
                   allow_release_hosts, pinned_size, progress, exchange, error_text, url});
  const WatchEnd end = RunWatched(
      call->watch,
      [call] {
        for (;;) {
          switch (RunHop(*call)) {
            case HopResult::kDone:
              call->succeeded = true;
              return;
            case HopResult::kFailed:
              return;
            case HopResult::kRedirect:
            case HopResult::kRetryWithTls12:
              break;
          }
        }
      },
      [&call] { RemovePartialOutput(*call); });
  if (end == WatchEnd::kFinished) {
    error_text = call->error_text;
    return call->succeeded;
  }
  error_text = UnfinishedRequestText(end, {"Download", "Download", "download"}, limits);
  return false;
}

}  // namespace vlm
