// Pinned HTTPS downloader: GET requests, redirects followed by hand and
// checked against the host allowlist at every hop, the body streamed to a
// file through one fixed buffer per connection. An interrupted body is asked
// for again from where it ended, and a large file from a server that serves
// ranges comes as several ranges at once. Win32-free header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "net/download_rules.h"

namespace vlm {

struct RequestWatch;

// Sends a prepared request and receives the response head, reporting its
// phases to `watch` (request_watch.h). Returns 0, or the Windows error code
// of the call that failed. `request` is a WinHTTP request handle, already
// carrying any extra headers; `tls12_only` tells which protocol set its
// session was opened with. Runs on the request's own thread.
using HttpsExchangeFn = std::uint32_t (*)(void* request, RequestWatch& watch, bool tls12_only);

// The exchange used in production: SendAndReceiveHead without a body. The
// session already carries the protocol set, so `tls12_only` is not needed
// here.
std::uint32_t SendGetRequest(void* request, RequestWatch& watch, bool tls12_only);

// Told after each piece of the body is written: the bytes of the file
// written so far (all ranges together) and its total (0 while unknown). Calls
// come from request threads, one at a time, so it must be cheap.
using DownloadProgressFn = std::function<void(std::uint64_t received, std::uint64_t announced)>;

// Told before each retry of an interrupted body: the bytes of the file that
// the retry keeps, the file's total (0: unknown) and the retry's number among
// the retries of its range (1 to kMaxDownloadRetries). Calls come one at a
// time, from the caller's thread or a range's.
using DownloadRetryFn = std::function<void(std::uint64_t kept, std::uint64_t total, int retry)>;

// Told, while a kept download's bytes arrive, at most every
// kKeepIntervalMs, what its file holds (as DownloadJob::partial says it at the
// end), so that a process killed midway leaves a record of its bytes. Calls
// come from request threads, one at a time.
using DownloadKeepFn = std::function<void(const PartialDownload& held)>;
inline constexpr std::uint64_t kKeepIntervalMs = 2000;

struct DownloadJob {
  std::wstring url;
  std::wstring output_path;  // created or overwritten
  std::uint64_t max_bytes = 0;
  bool allow_release_hosts = false;
  std::uint64_t pinned_size = 0;
  DownloadProgressFn progress;
  DownloadRetryFn retry;
  HttpsExchangeFn exchange = SendGetRequest;
  // Null: a download that does not complete leaves no file. Otherwise the
  // file at `output_path` is kept then, and `*partial` says what it holds
  // (nothing kept: an empty `complete`). On entry it says what an earlier
  // call kept there (checked by the caller against the file); the call
  // continues from it, or starts from byte 0 when the server no longer
  // answers with its validator.
  PartialDownload* partial = nullptr;
  DownloadKeepFn keep;  // with `partial` only
};

// Fetches `job.url` into `job.output_path`. With `allow_release_hosts` the
// release-hosting hosts are admitted, up to 5 redirects per request are
// followed and a request on the caller's URL on the main host must ask for
// the pinned release path; without it only the vendor API host is admitted
// and no redirect is followed. A file larger than `max_bytes` fails; a
// non-zero `pinned_size` must equal a numeric Content-Length of a whole
// answer and the total of a ranged one. Returns true when the file is
// complete; on failure `error_text` says why.
//
// Every request's wait has an end (CurrentWaitLimits().download): sending,
// the response head within the receive time-out, a head no larger than the
// header cap, and a body above the low-speed floor; past one the request is
// given up at once, leaving its own thread to end by itself. A secure-channel
// failure is retried once per request with TLS 1.2 alone.
//
// A body that ends early (closed, reset, a failed read, shorter than its
// Content-Length, or ended by the low-speed floor after at least
// kMinRetriedBytes) is asked for again, at most kMaxDownloadRetries times per
// range, after RetryWaitMs (a stop ends the wait at once), with Range and
// If-Range (the strong ETag, or the Last-Modified date) from the URL the last
// redirect led to, or from the caller's URL when that one answers 401, 403,
// 404 or 410. Only a 206 whose Content-Range continues the range exactly,
// with the known total, is appended; a 200 is the file whole again, from
// byte 0; any other answer starts the file again as one plain GET, which is
// then the last try. A refusal (a status, a redirect or allowlist refusal,
// the header or size cap) is never retried, and neither is a failure to send
// or to receive a head unless the body was interrupted before.
//
// A file of at least kMinRangedFileBytes (its pinned size, or the total of a
// first answer to `Range: bytes=0-`) from a server that answers that first
// request with a fitting 206 and a validator comes as up to kMaxRanges
// ranges, each on a connection, a watch and retries of its own, written at
// their offsets into the one file, which is created at its full size.
// `exchange` is replaceable so tests can inject the error codes that a live
// server cannot provoke.
bool DownloadFile(const DownloadJob& job, std::string& error_text);

}  // namespace vlm
