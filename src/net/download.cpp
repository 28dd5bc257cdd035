#include "net/download.h"

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "build_constants.h"
#include "net/https_url.h"
#include "net/request_watch.h"
#include "net/response_headers.h"
#include "net/secure_session.h"
#include "net/winhttp_handle.h"
#include "platform/file_helpers.h"
#include "platform/fresh_file.h"
#include "platform/run_stop.h"
#include "platform/text_encoding.h"

namespace vlm {
namespace {

constexpr int kMaxRedirects = 5;
constexpr DWORD kReadBufferBytes = 65536;
constexpr DWORD kMaxLocationBytes = 16384;
constexpr DWORD kMaxValidatorBytes = 1024;
constexpr std::uint64_t kOpenEnded = std::numeric_limits<std::uint64_t>::max();
// An empty body, and a Location header that could be sized but not read.
constexpr char kEmptyOrUnreadableText[] = "Download failed: empty or unreadable response";
constexpr char kIncompleteText[] = "Download incomplete vs Content-Length";
constexpr UnfinishedRequestNames kDownloadNames = {"Download", "Download", "download"};

// The failure to create or open the output file, naming it and the error.
std::string CannotOpenText(const std::wstring& path, DWORD error) {
  std::string text = "Cannot open output file " + WideToUtf8(path);
  if (error != 0) text += " (err=" + std::to_string(error) + ")";
  return text;
}

enum class HopResult { kDone, kFailed, kRedirect, kRetryWithTls12, kAskWithoutRange };

// How one request of a range ended, for the range's retry rule.
enum class AttemptEnd {
  kComplete,     // the range is whole
  kRefused,      // a status, a refusal, a cap, the disk: never retried
  kLineFailed,   // no head came (connect, send, receive): retried after an interruption
  kInterrupted,  // the body ended early: retried
  kMismatch,     // a ranged answer that does not fit: the file starts again from byte 0
};

// Where a kept download's records are handed on. A request thread hands a
// record on after it has let go of its watch's lock and the file's, so that a
// slow disk never holds up a deadline; this lock only orders the records
// (an older one never replaces a newer), and once the call has returned the
// channel is closed and a late thread writes nothing. Shared by the call and
// its request threads.
struct KeepChannel {
  std::mutex lock;
  bool closed = false;
  std::uint64_t handed_on = 0;  // the serial of the last record written
  DownloadKeepFn keep;
};

// A record due to be written: serial 0 when none is due.
struct DueRecord {
  std::uint64_t serial = 0;
  PartialDownload held;
};

void HandOn(KeepChannel& channel, const DueRecord& due) {
  if (due.serial == 0) return;
  std::lock_guard<std::mutex> held(channel.lock);
  if (channel.closed || due.serial <= channel.handed_on) return;
  channel.handed_on = due.serial;
  channel.keep(due.held);
}

// Bytes [begin, end) of the file, of which `have` from `begin` on are
// written. A file fetched as one stream is one piece whose end is 0 until
// its total is known.
struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t have = 0;
};

// The file of one download, shared by its pieces. It lives on the caller's
// stack until every request has finished or been given up; a request thread
// touches it only under its watch's lock (checking `abandoned` first), and the
// members after `lock` also under `lock`, which is taken inside a watch's lock
// and never the other way round.
struct OutputFile {
  std::wstring path;
  std::uint64_t max_bytes = 0;
  std::uint64_t pinned_size = 0;
  bool may_split = false;
  UniqueFileHandle handle;
  std::string validator;    // of the bytes written
  std::uint64_t total = 0;  // 0 while unknown

  bool whole_taken = false;  // a whole answer started the file from byte 0 in this call
  DWORD open_error = 0;      // why the file could not be created, when it could not

  std::mutex lock;
  std::uint64_t written = 0;  // all pieces' bytes
  DownloadProgressFn progress;
  DownloadRetryFn retry;
  int retries_told = 0;                 // the highest retry number told
  std::shared_ptr<KeepChannel> keeper;  // null unless the job keeps its partial
  std::uint64_t kept_at_ms = 0;
  std::uint64_t keep_serial = 0;
  std::vector<ByteRange> kept_before;         // complete when this call began
  const std::deque<Piece>* pieces = nullptr;  // every piece's `have` changes under `lock`
  std::wstring resume_url;                    // where the last redirect led
  bool tls12_only = false;       // a secure-channel failure fell back: so does every later request
  UniqueHandle split_ready;      // set once a first ranged answer splits the file
  std::vector<ByteRange> split;  // then: the ranges after piece 0
};

// One request of a piece, run on the request thread. It owns copies of
// everything it uses, so that a request its caller has given up on can run
// on safely; `file` and `piece` are the caller's.
struct Attempt {
  std::shared_ptr<RequestWatch> watch;
  HttpsExchangeFn exchange = SendGetRequest;
  bool allow_release_hosts = false;
  std::uint64_t max_bytes = 0;
  std::uint64_t pinned_size = 0;
  std::wstring caller_url;
  std::wstring url;
  bool from_caller_url = false;  // `url` is the caller's: the pin applies to its first hop
  std::string error_text;
  OutputFile* file = nullptr;
  Piece* piece = nullptr;
  std::shared_ptr<KeepChannel> keeper;  // the file's, outliving it

  // The Range asked for (none when `range_from` is kOpenEnded), the If-Range
  // validator, and what a fitting answer must say.
  std::uint64_t range_from = kOpenEnded;
  std::uint64_t range_last = kOpenEnded;  // kOpenEnded: "bytes=FROM-"
  std::string validator;
  std::uint64_t known_total = 0;
  bool probe = false;        // a first "bytes=0-" that may split the file
  bool whole_piece = false;  // the piece is the whole file: a 200 may answer it
  bool may_split = false;    // the file may come as several ranges

  int redirects = 0;
  bool tls12_fallback = false;
  bool went_to_caller_url = false;
  AttemptEnd end = AttemptEnd::kRefused;
};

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

// Under `file.lock`: what the file holds, for the next call.
PartialDownload HeldPart(const OutputFile& file) {
  PartialDownload held;
  held.total = file.total;
  held.validator = file.validator;
  if (file.total == 0 || !IsKeepableValidator(file.validator)) return held;
  std::vector<ByteRange> complete = file.kept_before;
  if (file.pieces != nullptr) {
    for (const Piece& piece : *file.pieces) {
      if (piece.have != 0) complete.push_back({piece.begin, piece.begin + piece.have});
    }
  }
  held.complete = JoinRanges(std::move(complete));
  return held;
}

// Under the watch's lock: `got` more bytes of the piece are written. Returns
// the record due, which the caller hands on once it holds no lock.
DueRecord CountWritten(OutputFile& file, Piece& piece, std::uint64_t got) {
  std::lock_guard<std::mutex> held(file.lock);
  piece.have += got;
  file.written += got;
  if (file.progress) file.progress(file.written, file.total);
  DueRecord due;
  if (file.keeper) {
    const std::uint64_t now = GetTickCount64();
    if (now - file.kept_at_ms >= kKeepIntervalMs) {
      file.kept_at_ms = now;
      due.serial = ++file.keep_serial;
      due.held = HeldPart(file);
    }
  }
  return due;
}

// Under the watch's lock: the output file, created when it is not open yet
// (at `full_size` when that is not 0). A whole answer starts it again from
// byte 0.
bool PrepareOutput(Attempt& attempt, bool whole, std::uint64_t full_size) {
  OutputFile& file = *attempt.file;
  if (!file.handle) {
    // A new file: nothing is written through a name someone planted.
    file.handle = CreateFreshFile(file.path, GENERIC_WRITE);
    if (!file.handle) {
      file.open_error = GetLastError();
      return false;
    }
    if (full_size != 0) {
      FILE_END_OF_FILE_INFO size = {};
      size.EndOfFile.QuadPart = static_cast<LONGLONG>(full_size);
      if (!SetFileInformationByHandle(file.handle.get(), FileEndOfFileInfo, &size, sizeof(size))) {
        file.open_error = GetLastError();
        return false;
      }
    }
    return true;
  }
  if (!whole) return true;
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file.handle.get(), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.handle.get())) {
    file.open_error = GetLastError();
    return false;
  }
  std::lock_guard<std::mutex> held(file.lock);
  file.written -= attempt.piece->have;
  attempt.piece->have = 0;
  return true;
}

// Under the watch's lock: writes at the piece's next byte.
bool WriteAtPiece(OutputFile& file, Piece& piece, const unsigned char* data, DWORD bytes) {
  const std::uint64_t offset = piece.begin + piece.have;
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  return WriteFile(file.handle.get(), data, bytes, &written, &at) && written == bytes;
}

// Streams the body into the piece. `whole`: a 200, the file from byte 0.
AttemptEnd SaveBody(Attempt& attempt, HINTERNET request, bool whole, std::uint64_t full_size) {
  RequestWatch& watch = *attempt.watch;
  Piece& piece = *attempt.piece;
  // A connection that ends early looks like the end of the body to the
  // platform; the announced length tells the two apart.
  std::uint64_t announced = 0;
  const bool length_known = QueryAnnouncedLength(request, announced);
  const std::string validator = whole ? AnswerValidator(request) : std::string();

  // The piece is the caller's: read under the lock only, into `first` (the
  // file offset this body starts at) and `wanted_total`.
  bool opened = false;
  bool end_known = false;
  std::uint64_t first = 0;
  std::uint64_t wanted_total = kOpenEnded;
  if (!UnlessAbandoned(watch, [&] {
        opened = PrepareOutput(attempt, whole, full_size);
        if (opened && whole) {
          OutputFile& file = *attempt.file;
          file.whole_taken = true;
          file.validator = validator;
          file.total = length_known ? announced : 0;
          piece.end = file.total;
        }
        end_known = piece.end != 0;
        first = piece.begin + piece.have;
        if (end_known) wanted_total = piece.end - first;
        return true;
      })) {
    return AttemptEnd::kRefused;
  }
  if (!opened) {
    attempt.error_text = CannotOpenText(attempt.file->path, attempt.file->open_error);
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
      // A first open-ended range that split the file reads on to its piece's
      // end only.
      if (received > wanted_total - got) received = static_cast<DWORD>(wanted_total - got);
      if (first + got + received > attempt.max_bytes) {
        attempt.error_text = "Download exceeded size limit";
        return AttemptEnd::kRefused;
      }
      bool written_whole = false;
      DueRecord due;
      if (!UnlessAbandoned(watch, [&] {
            watch.body_bytes += received;
            written_whole = WriteAtPiece(*attempt.file, piece, buffer.data(), received);
            if (written_whole) due = CountWritten(*attempt.file, piece, received);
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
    std::lock_guard<std::mutex> held(attempt.file->lock);
    piece.end = piece.have;
    attempt.file->total = piece.have;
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
  // any range starts.
  if (total > attempt.max_bytes) {
    attempt.error_text = "Download exceeded size limit";
    return AttemptEnd::kRefused;
  }
  if (attempt.pinned_size != 0 && total != attempt.pinned_size) {
    attempt.error_text = "Content-Length mismatch vs pinned size";
    return AttemptEnd::kRefused;
  }
  const std::string validator = AnswerValidator(request);
  OutputFile& file = *attempt.file;
  const bool split = attempt.may_split && total >= kMinRangedFileBytes && !validator.empty();
  // A first range cut to the pinned size's plan needs the others beside it.
  if (attempt.range_last != kOpenEnded && !split) {
    attempt.error_text = "Download range answer does not fit (no validator)";
    return AttemptEnd::kMismatch;
  }
  std::vector<ByteRange> ranges = split ? SplitIntoRanges({{0, total}}) : std::vector<ByteRange>{};
  bool ready = false;
  if (!UnlessAbandoned(*attempt.watch, [&] {
        ready = PrepareOutput(attempt, false, split ? total : 0);
        file.validator = validator;
        file.total = total;
        attempt.piece->end = split ? ranges.front().end : total;
        if (ready && split) {
          std::lock_guard<std::mutex> held(file.lock);
          file.split.assign(ranges.begin() + 1, ranges.end());
          SetEvent(file.split_ready.get());
        }
        return true;
      })) {
    return AttemptEnd::kRefused;
  }
  if (!ready) {
    attempt.error_text = CannotOpenText(file.path, file.open_error);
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
      std::lock_guard<std::mutex> held(attempt.file->lock);
      attempt.file->tls12_only = true;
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
      std::lock_guard<std::mutex> held(attempt.file->lock);
      attempt.file->resume_url = attempt.url;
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
    std::lock_guard<std::mutex> held(attempt.file->lock);
    attempt.file->resume_url = attempt.url;
    return true;
  });
  attempt.end = SaveBody(attempt, request.get(), true, 0);
  return HopResult::kDone;
}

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

// What every piece of one download shares on the caller's side.
struct Download {
  const DownloadJob* job;
  RequestWaitLimits limits;
  OutputFile file;
  HANDLE stop = nullptr;    // the run's stop, for the ranges' threads
  bool last_try = false;    // a plain GET after a ranged answer that did not fit
  bool probe_done = false;  // the first "bytes=0-" has been asked
  int threads_started = 0;  // for DownloadJob::thread_starts_allowed
};

// Starts `work` on a thread of its own; false when the platform cannot (the
// standard thread reports that by an exception, taken here as a result).
template <typename Work>
bool StartDownloadThread(Download& download, std::thread& thread, Work&& work) {
  const int allowed = download.job->thread_starts_allowed;
  if (allowed >= 0 && download.threads_started >= allowed) return false;
  try {
    thread = std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
    return false;
  }
  ++download.threads_started;
  return true;
}

struct PieceEnd {
  AttemptEnd end = AttemptEnd::kRefused;
  std::string error_text;
};

// Waits before a retry; false when the run's stop ends the wait.
bool WaitBeforeRetry(std::uint32_t wait_ms) {
  const HANDLE stop = ThreadStopEvent();
  if (stop == nullptr) {
    Sleep(wait_ms);
    return true;
  }
  return WaitForSingleObject(stop, wait_ms) != WAIT_OBJECT_0;
}

std::shared_ptr<Attempt> MakeAttempt(Download& download, Piece& piece,
                                     const std::string& error_text) {
  const DownloadJob& job = *download.job;
  OutputFile& file = download.file;
  std::wstring url;
  bool tls12_only = false;
  {
    std::lock_guard<std::mutex> held(file.lock);
    url = file.resume_url.empty() ? job.url : file.resume_url;
    tls12_only = file.tls12_only;
  }
  auto attempt = std::make_shared<Attempt>();
  attempt->tls12_fallback = tls12_only;
  attempt->keeper = file.keeper;
  attempt->watch = std::make_shared<RequestWatch>(download.limits);
  attempt->exchange = job.exchange;
  attempt->allow_release_hosts = job.allow_release_hosts;
  attempt->max_bytes = job.max_bytes;
  attempt->pinned_size = job.pinned_size;
  attempt->caller_url = job.url;
  attempt->from_caller_url = url == job.url;
  attempt->url = std::move(url);
  attempt->error_text = error_text;
  attempt->file = &file;
  attempt->piece = &piece;
  const std::uint64_t next = piece.begin + piece.have;
  attempt->whole_piece = piece.begin == 0 && (piece.end == 0 || piece.end == file.total);
  attempt->may_split = file.may_split;
  // A range can only continue bytes whose validator and total are known;
  // otherwise the piece (then the whole file) is asked for whole.
  // A piece that is not the whole file is always asked for as its range,
  // one from byte 0 that ends before the total included.
  const bool resumable = file.total != 0 && !file.validator.empty();
  const bool part_of_file = next != 0 || piece.begin != 0 || piece.end != file.total;
  if (resumable && part_of_file && !download.last_try) {
    attempt->range_from = next;
    attempt->range_last = piece.end == file.total ? kOpenEnded : piece.end - 1;
    attempt->validator = file.validator;
    attempt->known_total = file.total;
  } else if (piece.begin == 0 && !download.probe_done && !download.last_try && file.may_split) {
    // The first request asks for a range: a 206 with a total says the
    // server serves ranges. With a pinned size the first range is known.
    attempt->probe = true;
    attempt->range_from = 0;
    if (job.pinned_size != 0) {
      attempt->range_last = SplitIntoRanges({{0, job.pinned_size}}).front().end - 1;
    }
    download.probe_done = true;
  }
  return attempt;
}

// A range's retry `number` is about to wait `wait_ms`: told unless a range
// already told one of that number (ranges cut together are one interruption).
void TellRetry(OutputFile& file, int number, std::uint32_t wait_ms) {
  std::lock_guard<std::mutex> held(file.lock);
  if (!file.retry || number <= file.retries_told) return;
  file.retries_told = number;
  const bool resumable = file.total != 0 && !file.validator.empty();
  file.retry(resumable ? file.written : 0, file.total, number, wait_ms);
}

// The most requests one piece may make: the retries that brought no progress
// are bounded by kMaxDownloadRetries, and every other request brought at
// least kMinRetriedBytes, so a hostile server that answers slowly or cuts
// every connection still ends the download.
int MaxPieceRequests(const Download& download, const Piece& piece) {
  const std::uint64_t span =
      piece.end > piece.begin ? piece.end - piece.begin : download.job->max_bytes;
  const std::uint64_t progressing = span / kMinRetriedBytes + 1;
  return kMaxDownloadRetries + 1 +
         static_cast<int>(
             std::min<std::uint64_t>(progressing, std::numeric_limits<int>::max() / 2));
}

// Fetches one piece with its retries, on the calling thread. An attempt that
// brought at least kMinRetriedBytes starts the count of retries without
// progress again, which sets the next wait.
PieceEnd FetchPiece(Download& download, Piece& piece) {
  PieceEnd result;
  int retries = 0;           // every retry of the piece: its number
  int without_progress = 0;  // retries since an attempt last brought kMinRetriedBytes
  bool interrupted_before = false;
  std::string error_text;
  for (int requests = 1;; ++requests) {
    const std::uint64_t had = piece.have;
    std::shared_ptr<Attempt> attempt = MakeAttempt(download, piece, error_text);
    const WatchEnd end = RunWatched(
        attempt->watch, [attempt] { RunAttempt(*attempt); }, [] {});
    bool retry = false;
    if (end == WatchEnd::kFinished) {
      result.error_text = attempt->error_text;
      switch (attempt->end) {
        case AttemptEnd::kComplete:
          result.end = AttemptEnd::kComplete;
          return result;
        case AttemptEnd::kRefused:
        case AttemptEnd::kMismatch:
          result.end = attempt->end;
          return result;
        case AttemptEnd::kLineFailed:
          retry = interrupted_before;
          break;
        case AttemptEnd::kInterrupted:
          retry = true;
          break;
      }
    } else {
      result.error_text = UnfinishedRequestText(end, kDownloadNames, download.limits);
      // A given-up request's piece is only read now that nothing writes it.
      if (end == WatchEnd::kTooSlow) {
        retry = piece.have - had >= kMinRetriedBytes;
      } else if (end == WatchEnd::kSendTimedOut || end == WatchEnd::kHeadTimedOut) {
        retry = interrupted_before;
      }
    }
    result.end = AttemptEnd::kRefused;
    if (piece.have - had >= kMinRetriedBytes) without_progress = 0;
    if (!retry || download.last_try || without_progress == kMaxDownloadRetries ||
        requests >= MaxPieceRequests(download, piece)) {
      return result;
    }
    ++retries;
    ++without_progress;
    interrupted_before = true;
    error_text = result.error_text;
    const std::uint32_t wait_ms =
        RetryWaitMs(without_progress, download.limits.first_retry_wait_ms);
    TellRetry(download.file, retries, wait_ms);
    if (!WaitBeforeRetry(wait_ms)) {
      result.error_text =
          UnfinishedRequestText(WatchEnd::kStopped, kDownloadNames, download.limits);
      return result;
    }
  }
}

constexpr char kCannotStartThreadText[] = "Cannot start download thread";

// Runs the pieces on up to kMaxRanges threads of their own, each taking the
// next piece not yet started; the first failure's end is the result. A
// thread that cannot be started fails the download; the threads already
// started take no further piece and are joined.
PieceEnd FetchPieces(Download& download, std::deque<Piece>& pieces, std::size_t first) {
  std::mutex lock;
  std::size_t next = first;
  PieceEnd result;
  result.end = AttemptEnd::kComplete;
  const auto work = [&] {
    ShareThreadStopEvent(download.stop);
    for (;;) {
      Piece* piece = nullptr;
      {
        std::lock_guard<std::mutex> held(lock);
        if (next >= pieces.size() || result.end != AttemptEnd::kComplete) return;
        piece = &pieces[next++];
      }
      PieceEnd end = FetchPiece(download, *piece);
      std::lock_guard<std::mutex> held(lock);
      if (end.end != AttemptEnd::kComplete && result.end == AttemptEnd::kComplete) {
        result = std::move(end);
      }
    }
  };
  const std::size_t count = std::min<std::size_t>(pieces.size() - first, kMaxRanges);
  std::vector<std::thread> threads(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (StartDownloadThread(download, threads[i], work)) continue;
    std::lock_guard<std::mutex> held(lock);
    if (result.end == AttemptEnd::kComplete) {
      result.end = AttemptEnd::kRefused;
      result.error_text = kCannotStartThreadText;
    }
    break;
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return result;
}

// Whether the file holds every byte of its total: checked where the pieces
// are joined, whatever the threads did or saw. Under `file.lock`.
bool HoldsEveryByte(const OutputFile& file) {
  if (file.total == 0 || file.pieces == nullptr) return false;
  std::vector<ByteRange> complete = file.kept_before;
  for (const Piece& piece : *file.pieces) {
    if (piece.have != 0) complete.push_back({piece.begin, piece.begin + piece.have});
  }
  return MissingRanges(JoinRanges(std::move(complete)), file.total).empty();
}

// The first piece on a thread of its own while the caller waits for it to
// end or to split the file; then the other ranges beside it. Whichever the
// wait saw first, a split file gets its other ranges; without a thread or an
// event for the wait, the first piece runs here and the others after it.
PieceEnd FetchSplittable(Download& download, std::deque<Piece>& pieces) {
  PieceEnd first;
  UniqueHandle first_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread first_thread;
  const bool beside = first_done && StartDownloadThread(download, first_thread, [&] {
                        ShareThreadStopEvent(download.stop);
                        first = FetchPiece(download, pieces.front());
                        SetEvent(first_done.get());
                      });
  if (beside) {
    if (download.job->late_split_wait_ms != 0) Sleep(download.job->late_split_wait_ms);
    const HANDLE waits[] = {first_done.get(), download.file.split_ready.get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  } else {
    first = FetchPiece(download, pieces.front());
  }
  PieceEnd rest;
  rest.end = AttemptEnd::kComplete;
  if (WaitForSingleObject(download.file.split_ready.get(), 0) == WAIT_OBJECT_0) {
    {
      std::lock_guard<std::mutex> held(download.file.lock);
      for (const ByteRange& range : download.file.split)
        pieces.push_back({range.begin, range.end, 0});
    }
    rest = FetchPieces(download, pieces, 1);
  }
  if (first_thread.joinable()) first_thread.join();
  return first.end != AttemptEnd::kComplete ? first : rest;
}

// The pieces still missing from a kept partial, cut as a new file's ranges
// are, or the one whole piece.
std::deque<Piece> PiecesToFetch(const OutputFile& file, const PartialDownload* kept) {
  std::deque<Piece> pieces;
  if (kept == nullptr || kept->complete.empty()) {
    pieces.push_back(Piece{});
    return pieces;
  }
  for (const ByteRange& range : SplitIntoRanges(MissingRanges(kept->complete, file.total))) {
    pieces.push_back({range.begin, range.end, 0});
  }
  return pieces;
}

// Opens a kept partial for writing more of it; false when it cannot be used:
// a reparse point, a file with more than one name (writing would change the
// other name's file too), or a size that does not hold the record's ranges.
bool OpenKeptPartial(OutputFile& file, const PartialDownload& kept) {
  file.handle.reset(CreateFileW(file.path.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.handle) return false;
  LARGE_INTEGER size = {};
  if (!IsSingleLinkPlainFile(file.handle.get()) || !GetFileSizeEx(file.handle.get(), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) < kept.complete.back().end ||
      static_cast<std::uint64_t>(size.QuadPart) > kept.total) {
    file.handle.reset();
    return false;
  }
  file.total = kept.total;
  file.validator = kept.validator;
  for (const ByteRange& range : kept.complete) file.written += range.end - range.begin;
  return true;
}

PieceEnd Fetch(Download& download) {
  OutputFile& file = download.file;
  PartialDownload* kept = download.job->partial;
  const bool continuing =
      kept != nullptr && !kept->complete.empty() && OpenKeptPartial(file, *kept);
  PieceEnd end;
  if (continuing && MissingRanges(kept->complete, kept->total).empty()) {
    end.end = AttemptEnd::kComplete;
    return end;
  }
  std::deque<Piece> pieces = PiecesToFetch(file, continuing ? kept : nullptr);
  {
    std::lock_guard<std::mutex> held(file.lock);
    file.pieces = &pieces;
    if (continuing) {
      download.probe_done = true;
      file.kept_before = kept->complete;
      if (file.progress) file.progress(file.written, file.total);
    }
  }
  end = !continuing && file.may_split && file.split_ready ? FetchSplittable(download, pieces)
        : pieces.size() > 1                               ? FetchPieces(download, pieces, 0)
                                                          : FetchPiece(download, pieces.front());
  // What the file held before a plain GET: kept unless a whole answer came.
  std::optional<PartialDownload> held_before;
  if (end.end == AttemptEnd::kMismatch && !download.last_try) {
    // The server answered a range with something else: the file again from
    // byte 0, as one plain GET, once. Its bytes stay until that answer
    // comes with a body (SaveBody starts the file again then).
    download.last_try = true;
    {
      std::lock_guard<std::mutex> held(file.lock);
      held_before = HeldPart(file);
      pieces.clear();
      pieces.push_back(Piece{});
      file.kept_before.clear();
      file.written = 0;
      file.total = 0;
      file.validator.clear();
      file.whole_taken = false;
    }
    end = FetchPiece(download, pieces.front());
  }
  std::lock_guard<std::mutex> held(file.lock);
  if (end.end == AttemptEnd::kComplete && !HoldsEveryByte(file)) {
    end.end = AttemptEnd::kRefused;
    end.error_text = "Download incomplete: " + std::to_string(file.written) + " of " +
                     std::to_string(file.total) + " bytes received";
  }
  if (end.end != AttemptEnd::kComplete && kept != nullptr) {
    *kept = held_before && !file.whole_taken ? *held_before : HeldPart(file);
  }
  file.pieces = nullptr;
  return end;
}

}  // namespace

std::uint32_t SendGetRequest(void* request, RequestWatch& watch, bool /*tls12_only*/) {
  return SendAndReceiveHead(request, watch, nullptr, 0, nullptr, 0);
}

bool DownloadHttpsFile(const DownloadJob& job, std::string& error_text) {
  Download download;
  download.job = &job;
  download.limits = CurrentWaitLimits().download;
  download.stop = ThreadStopEvent();
  OutputFile& file = download.file;
  file.path = job.output_path;
  file.max_bytes = job.max_bytes;
  file.pinned_size = job.pinned_size;
  file.may_split = job.max_bytes >= kMinRangedFileBytes &&
                   (job.pinned_size == 0 || job.pinned_size >= kMinRangedFileBytes);
  file.progress = job.progress;
  file.retry = job.retry;
  if (job.partial != nullptr && job.keep) {
    file.keeper = std::make_shared<KeepChannel>();
    file.keeper->keep = job.keep;
  }
  if (file.may_split) file.split_ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  PieceEnd end = Fetch(download);
  // Every request has finished or been given up: nothing writes the file now,
  // and no late thread writes a record over the caller's.
  if (file.keeper) {
    std::lock_guard<std::mutex> held(file.keeper->lock);
    file.keeper->closed = true;
  }
  const bool keep =
      end.end != AttemptEnd::kComplete && job.partial != nullptr && !job.partial->complete.empty();
  const bool created = file.handle.valid();
  file.handle.reset();
  if (end.end == AttemptEnd::kComplete) return true;
  if (created && !keep) DeleteFileW(job.output_path.c_str());
  if (!end.error_text.empty()) error_text = end.error_text;
  return false;
}

}  // namespace vlm
