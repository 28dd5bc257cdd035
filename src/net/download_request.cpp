#include "net/download_request.h"

#include <vector>

#include "build_constants.h"
#include "net/https_url.h"
#include "net/response_headers.h"
#include "net/secure_session.h"

namespace vlm {
namespace {

constexpr int kMaxRedirects = 5;
constexpr DWORD kReadBufferBytes = 65536;
constexpr DWORD kMaxLocationBytes = 16384;
constexpr DWORD kMaxValidatorBytes = 1024;
// An empty body, and a Location header that could be sized but not read.
constexpr char kEmptyOrUnreadableText[] = "Download failed: empty or unreadable response";
constexpr char kIncompleteText[] = "Download incomplete vs Content-Length";

enum class HopResult { kDone, kFailed, kRedirect, kRetryWithTls12, kAskWithoutRange };

bool IsFollowedRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Signed asset addresses expire: these send a retry back to the caller's URL.
bool IsExpiredAddress(DWORD status) {
  return status == 401 || status == 403 || status == 404 || status == 410;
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

// A header's value as ASCII text; empty when absent, too long or not ASCII.
std::string QueryAsciiHeader(HINTERNET request, DWORD query) {
  wchar_t buffer[kMaxValidatorBytes / sizeof(wchar_t)] = {};
  DWORD size = sizeof(buffer) - sizeof(wchar_t);
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::string();
  }
  std::string text;
  for (const wchar_t* unit = buffer; *unit != L'\0'; ++unit) {
    if (*unit < 0x20 || *unit > 0x7e) return std::string();
    text += static_cast<char>(*unit);
  }
  return text;
}

// The validator an answer's bytes come with: a strong ETag, else the
// Last-Modified date; empty when neither can be kept.
std::string AnswerValidator(HINTERNET request) {
  std::string etag = QueryAsciiHeader(request, WINHTTP_QUERY_ETAG);
  if (!etag.empty() && etag.rfind("W/", 0) != 0 && IsKeepableValidator(etag)) return etag;
  const std::string modified = QueryAsciiHeader(request, WINHTTP_QUERY_LAST_MODIFIED);
  return IsKeepableValidator(modified) ? modified : std::string();
}

// A ranged answer must come with the validator that was asked for when it
// names one of that kind: a server that ignores If-Range is caught here.
bool ValidatorStillHolds(HINTERNET request, const std::string& validator) {
  const bool is_etag = !validator.empty() && validator.front() == '"';
  const std::string seen =
      QueryAsciiHeader(request, is_etag ? WINHTTP_QUERY_ETAG : WINHTTP_QUERY_LAST_MODIFIED);
  return seen.empty() || seen == validator;
}

// Resolves the Location header of a followed redirect into attempt.url.
HopResult TakeRedirect(Attempt& attempt, HINTERNET request, const std::wstring& current_host) {
  DWORD size = 0;
  const BOOL sized =
      WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (sized || GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 ||
      size > kMaxLocationBytes) {
    attempt.error_text = "Missing or oversized redirect Location header";
    return HopResult::kFailed;
  }
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                           buffer.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    attempt.error_text = kEmptyOrUnreadableText;
    return HopResult::kFailed;
  }
  std::wstring location(buffer.data(), size / sizeof(wchar_t));
  while (!location.empty() && location.back() == L'\0') location.pop_back();

  std::wstring next = ResolveRedirectUrl(current_host, location);
  if (next.empty()) {
    attempt.error_text = "Invalid redirect Location header";
    return HopResult::kFailed;
  }
  if (attempt.redirects >= kMaxRedirects) {
    attempt.error_text = "Too many redirects";
    return HopResult::kFailed;
  }
  attempt.url = std::move(next);
  attempt.from_caller_url = false;
  ++attempt.redirects;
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

// Under the watch's lock: the output file, created when it is not open yet
// (at `full_size` when that is not 0). A whole answer starts it again from
// byte 0.
bool PrepareOutput(Attempt& attempt, bool whole, std::uint64_t full_size) {
  OutputFile& output = *attempt.output;
  if (!output.handle) return CreateOutput(output, full_size);
  return !whole || RestartOutput(output);
}

std::uint64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Streams the body into the piece. `whole`: a 200, the file from byte 0.
// While the piece is the whole of a file that may still be cut, each read
// weighs the stream's expected remaining time against its set-up
// (WorthSplitting); once it is worth it the rest is cut into ranges, the
// call starts the others (split_ready), and this body stops at its piece's
// new end.
AttemptEnd SaveBody(Attempt& attempt, HINTERNET request, bool whole, std::uint64_t full_size) {
  RequestWatch& watch = *attempt.watch;
  PieceStore& store = *attempt.store;
  // A connection that ends early looks like the end of the body to the
  // platform; the announced length tells the two apart.
  std::uint64_t announced = 0;
  const bool length_known = QueryAnnouncedLength(request, announced);
  const std::string validator = whole ? AnswerValidator(request) : std::string();

  // Closed under the watch's lock: the caller closes it there when it gives
  // the request up.
  const ScopeExit close_writer([&] {
    std::lock_guard<std::mutex> held(watch.lock);
    attempt.write_to = nullptr;
    attempt.writer.reset();
  });
  // Where this body starts in the file (`first`) and how much of it the
  // piece wants, from the store.
  bool opened = false;
  bool end_known = false;
  bool splittable = false;
  std::uint64_t first = 0;
  std::uint64_t wanted_total = kOpenEnded;
  if (!UnlessAbandoned(watch, [&] {
        opened = PrepareOutput(attempt, whole, full_size);
        if (opened && whole) {
          store.TakeWholeAnswer(attempt.piece, validator, length_known ? announced : 0);
        }
        const PiecePlan plan = store.Plan(attempt.piece);
        const Piece& piece = plan.piece;
        splittable = plan.splittable;
        end_known = piece.end != 0;
        first = piece.begin + piece.have;
        if (end_known) wanted_total = piece.end - first;
        if (opened && first == 0) {
          attempt.write_to = attempt.output->handle.get();
        } else if (opened) {
          attempt.writer = OpenBodyWriter(*attempt.output, first);
          attempt.write_to = attempt.writer.valid() ? attempt.writer.get() : nullptr;
        }
        opened = opened && attempt.write_to != nullptr;
        return true;
      })) {
    return AttemptEnd::kRefused;
  }
  if (!opened) {
    attempt.error_text = CannotOpenText(*attempt.output);
    return AttemptEnd::kRefused;
  }

  std::vector<unsigned char> buffer(kReadBufferBytes);
  std::uint64_t got = 0;
  DWORD available = 0;
  if (!WinHttpQueryDataAvailable(request, &available)) {
    attempt.error_text = WinHttpErrorText("WinHttpQueryDataAvailable failed", GetLastError());
    return AttemptEnd::kInterrupted;
  }
  while (available > 0 && got < wanted_total) {
    while (available > 0 && got < wanted_total) {
      const DWORD wanted = available < kReadBufferBytes ? available : kReadBufferBytes;
      DWORD received = 0;
      if (!WinHttpReadData(request, buffer.data(), wanted, &received)) {
        attempt.error_text = WinHttpErrorText("WinHttpReadData failed", GetLastError());
        return AttemptEnd::kInterrupted;
      }
      if (received == 0) break;
      available = received < available ? available - received : 0;
      // A first open-ended range whose file was cut reads on to its piece's
      // new end only; the connection is closed with the request then.
      if (received > wanted_total - got) received = static_cast<DWORD>(wanted_total - got);
      if (first + got + received > attempt.max_bytes) {
        attempt.error_text = "Download exceeded size limit";
        return AttemptEnd::kRefused;
      }
      bool written_whole = false;
      DueRecord due;
      if (!UnlessAbandoned(watch, [&] {
            watch.body_bytes += received;
            written_whole = WriteInOrder(*attempt.output, attempt.write_to, first + got,
                                         buffer.data(), received);
            if (written_whole) due = store.CountWritten(attempt.piece, received);
            return true;
          })) {
        return AttemptEnd::kRefused;
      }
      if (attempt.keeper) HandOn(*attempt.keeper, due);
      if (!written_whole) {
        attempt.error_text = "Disk write failed";
        return AttemptEnd::kRefused;
      }
      got += received;
      if (splittable && WorthSplitting(wanted_total - got, got, MicrosecondsSince(attempt.head_at),
                                       attempt.set_up_us)) {
        splittable = false;
        std::uint64_t new_end = 0;
        if (!UnlessAbandoned(watch, [&] {
              new_end = store.SplitAt(attempt.piece);
              if (new_end != 0) SetEvent(attempt.split_ready);
              return true;
            })) {
          return AttemptEnd::kRefused;
        }
        if (new_end != 0) wanted_total = new_end - first;
      }
    }
    if (got < wanted_total && !WinHttpQueryDataAvailable(request, &available)) {
      attempt.error_text = WinHttpErrorText("WinHttpQueryDataAvailable failed", GetLastError());
      return AttemptEnd::kInterrupted;
    }
  }

  if (whole && got == 0) {
    attempt.error_text = kEmptyOrUnreadableText;
    return AttemptEnd::kRefused;
  }
  if (got == wanted_total) return AttemptEnd::kComplete;
  if (end_known || (length_known && got != announced)) {
    attempt.error_text = kIncompleteText;
    return AttemptEnd::kInterrupted;
  }
  // A whole body of unknown length ends with its connection.
  UnlessAbandoned(watch, [&] {
    store.EndWithConnection(attempt.piece);
    return true;
  });
  return AttemptEnd::kComplete;
}

// A 206 to a ranged request: its Content-Range must continue the piece
// exactly with the total already known (or, for a first "bytes=0-", state a
// total that passes the size cap and the pin), its length must be the
// range's, and its validator the one asked for.
AttemptEnd TakeRangedAnswer(Attempt& attempt, HINTERNET request) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  std::uint64_t length = 0;
  const std::string content_range = QueryAsciiHeader(request, WINHTTP_QUERY_CONTENT_RANGE);
  const bool parsed = ParseContentRange(content_range, first, last, total) &&
                      QueryAnnouncedLength(request, length) && length == last - first + 1;
  const bool known = attempt.known_total != 0;
  const std::uint64_t wanted_last = attempt.range_last != kOpenEnded ? attempt.range_last
                                    : known                          ? attempt.known_total - 1
                                                                     : last;
  if (!parsed || first != attempt.range_from || last != wanted_last ||
      (known && total != attempt.known_total) ||
      (!attempt.validator.empty() && !ValidatorStillHolds(request, attempt.validator))) {
    attempt.error_text = "Download range answer does not fit (Content-Range: " +
                         (content_range.empty() ? std::string("none") : content_range) + ")";
    return AttemptEnd::kMismatch;
  }
  if (!attempt.probe) return SaveBody(attempt, request, false, 0);

  // The first answer: the total is checked before any byte is written or
  // any range starts. A file that may be cut into ranges is created at its
  // full size, so that the others can be written at their offsets.
  if (total > attempt.max_bytes) {
    attempt.error_text = "Download exceeded size limit";
    return AttemptEnd::kRefused;
  }
  if (attempt.pinned_size != 0 && total != attempt.pinned_size) {
    attempt.error_text = "Content-Length mismatch vs pinned size";
    return AttemptEnd::kRefused;
  }
  const std::string validator = AnswerValidator(request);
  const bool splittable = attempt.may_split && total >= kMinRangedFileBytes && !validator.empty();
  bool ready = false;
  if (!UnlessAbandoned(*attempt.watch, [&] {
        ready = PrepareOutput(attempt, false, splittable ? total : 0);
        attempt.store->TakeFirstRangedAnswer(attempt.piece, validator, total, ready && splittable);
        return true;
      })) {
    return AttemptEnd::kRefused;
  }
  if (!ready) {
    attempt.error_text = CannotOpenText(*attempt.output);
    return AttemptEnd::kRefused;
  }
  return SaveBody(attempt, request, false, 0);
}

bool AddRangeHeaders(HINTERNET request, const Attempt& attempt) {
  std::string headers = "Range: bytes=" + std::to_string(attempt.range_from) + "-";
  if (attempt.range_last != kOpenEnded) headers += std::to_string(attempt.range_last);
  if (!attempt.validator.empty()) headers += "\r\nIf-Range: " + attempt.validator;
  const std::wstring wide(headers.begin(), headers.end());
  return WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) != FALSE;
}

HopResult RunHop(Attempt& attempt) {
  // A request that its caller gave up on makes no further request.
  if (!UnlessAbandoned(*attempt.watch, [] { return true; })) return HopResult::kFailed;
  const auto hop_start = std::chrono::steady_clock::now();
  if (!IsAllowedHttpsUrl(attempt.url, attempt.allow_release_hosts)) {
    attempt.error_text = "Refusing untrusted download URL";
    return HopResult::kFailed;
  }
  HttpsUrlParts parts;
  CrackHttpsUrl(attempt.url, parts);

  // Only the caller's own URL is pinned; redirect targets are chosen by the
  // release host and checked by the allowlist alone.
  if (attempt.allow_release_hosts && attempt.from_caller_url && parts.host == kReleaseMainHost &&
      !HasPinnedReleasePath(parts.path)) {
    attempt.error_text = "Refusing unexpected GitHub release path";
    return HopResult::kFailed;
  }

  UniqueWinHttpHandle session = OpenSecureSession(
      attempt.tls12_fallback, static_cast<std::int32_t>(attempt.watch->limits.receive_timeout_ms),
      attempt.error_text);
  if (!session) return HopResult::kFailed;
  HttpsRequest opened;
  std::uint32_t open_error = 0;
  switch (OpenHttpsRequest(session.get(), parts, L"GET", attempt.watch->limits.max_header_bytes,
                           opened, open_error)) {
    case OpenRequestResult::kOpened:
      break;
    case OpenRequestResult::kOpenFailed:
      attempt.error_text = WinHttpErrorText("WinHTTP connect failed", open_error);
      attempt.end = AttemptEnd::kLineFailed;
      return HopResult::kFailed;
    case OpenRequestResult::kRedirectPolicyFailed:
      attempt.error_text = "WinHTTP redirect policy failed";
      return HopResult::kFailed;
  }
  const UniqueWinHttpHandle& request = opened.request;
  const bool ranged = attempt.range_from != kOpenEnded;
  if (ranged && !AddRangeHeaders(request.get(), attempt)) {
    attempt.error_text = "WinHttpAddRequestHeaders failed";
    return HopResult::kFailed;
  }

  // Every hop, the one TLS 1.2 retry included, has a send window of its own.
  BeginSending(*attempt.watch);
  const std::uint32_t error =
      attempt.exchange(request.get(), *attempt.watch, attempt.tls12_fallback);
  if (error == ERROR_WINHTTP_SECURE_FAILURE && !attempt.tls12_fallback) {
    attempt.tls12_fallback = true;
    // Found once for the whole download: its retries and ranges start with it.
    UnlessAbandoned(*attempt.watch, [&] {
      attempt.store->FallBackToTls12();
      return true;
    });
    return HopResult::kRetryWithTls12;
  }
  if (error == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) {
    attempt.error_text = "Download response headers too large";
    return HopResult::kFailed;
  }
  if (error != 0) {
    attempt.error_text = WinHttpErrorText("WinHTTP GET failed", error);
    attempt.end = AttemptEnd::kLineFailed;
    return HopResult::kFailed;
  }
  attempt.set_up_us = MicrosecondsSince(hop_start);
  attempt.head_at = std::chrono::steady_clock::now();

  const DWORD status = QueryStatusCode(request.get());
  if (attempt.allow_release_hosts && IsFollowedRedirect(status)) {
    return TakeRedirect(attempt, request.get(), parts.host);
  }
  const bool resumed = ranged && !attempt.probe;
  if (resumed && IsExpiredAddress(status) && !attempt.went_to_caller_url &&
      attempt.url != attempt.caller_url) {
    attempt.url = attempt.caller_url;
    attempt.from_caller_url = true;
    attempt.went_to_caller_url = true;
    attempt.redirects = 0;
    return HopResult::kRedirect;
  }
  if (status == 206 && ranged) {
    UnlessAbandoned(*attempt.watch, [&] {
      attempt.store->SetResumeUrl(attempt.url);
      return true;
    });
    attempt.end = TakeRangedAnswer(attempt, request.get());
    return HopResult::kDone;
  }
  // "Range Not Satisfiable" and "Not Implemented": the server does not serve
  // this range. The first request then asks for the file without Range; a
  // resume starts the file again. Any other refusal keeps what is held.
  const bool range_refused = status == 416 || status == 501;
  if (attempt.probe && range_refused) {
    attempt.probe = false;
    attempt.range_from = kOpenEnded;
    attempt.range_last = kOpenEnded;
    return HopResult::kAskWithoutRange;
  }
  if (status != 200) {
    attempt.error_text = "HTTP error " + std::to_string(status);
    if (resumed && range_refused) attempt.end = AttemptEnd::kMismatch;
    return HopResult::kFailed;
  }
  if (attempt.pinned_size != 0 && !ContentLengthMatchesPin(request.get(), attempt.pinned_size)) {
    attempt.error_text = "Content-Length mismatch vs pinned size";
    return HopResult::kFailed;
  }
  // The whole file again: only a piece that is the whole file can take it.
  if (!attempt.whole_piece) {
    attempt.error_text = "Download range answered with the whole file";
    attempt.end = AttemptEnd::kMismatch;
    return HopResult::kFailed;
  }
  UnlessAbandoned(*attempt.watch, [&] {
    attempt.store->SetResumeUrl(attempt.url);
    return true;
  });
  attempt.end = SaveBody(attempt, request.get(), true, 0);
  return HopResult::kDone;
}

}  // namespace

void RunAttempt(Attempt& attempt) {
  for (;;) {
    switch (RunHop(attempt)) {
      case HopResult::kDone:
      case HopResult::kFailed:
        return;
      case HopResult::kRedirect:
      case HopResult::kRetryWithTls12:
      case HopResult::kAskWithoutRange:
        break;
    }
  }
}

}  // namespace vlm
