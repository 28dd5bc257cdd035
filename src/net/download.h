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

// Told each run of the file's bytes that a body from byte 0 writes, in order,
// once it is written: `offset` is where the run begins in the file (a body
// that starts the file again begins at 0 again). So the file's digest can
// grow while it arrives. Calls come one at a time, from request threads
// while they hold their request's lock, and none once the call has
// returned: it must not wait or block.
using DownloadInOrderFn =
    std::function<void(std::uint64_t offset, const unsigned char* data, std::uint32_t size)>;

// Told once per interruption of the file, before the retry's wait: the bytes
// of the file that the retry keeps, the file's total (0: unknown), the
// retry's number and the wait before it. Ranges cut together are one
// interruption: a range's retry is told only when its number is higher than
// any told before (so four ranges cut at once make one call per round).
// Calls come from the caller's thread.
using DownloadRetryFn =
    std::function<void(std::uint64_t kept, std::uint64_t total, int retry, std::uint32_t wait_ms)>;

// Told, while a kept download's bytes arrive, at most every
// kKeepIntervalMs, what its file holds (as DownloadJob::partial says it at the
// end), so that a process killed midway leaves a record of its bytes. Calls
// come from request threads, one at a time, while they hold no lock of the
// download (a slow disk delays no deadline), a newer record never before an
// older one, and none once the call has returned.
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
  DownloadInOrderFn in_order;
  HttpsExchangeFn exchange = SendGetRequest;
  // Null: a download that does not complete leaves no file. Otherwise the
  // file at `output_path` is kept then, and `*partial` says what it holds
  // (nothing kept: an empty `complete`). On entry it says what an earlier
  // call kept there (checked by the caller against the file); the call
  // continues from it, or starts from byte 0 when the server no longer
  // answers with its validator.
  PartialDownload* partial = nullptr;
  DownloadKeepFn keep;  // with `partial` only

  // Test seams, for what a live server cannot force: the caller reaches its
  // wait for the first stream's split or end this late (a loaded machine), and
  // requests beyond this many fail to start as a request thread's start may
  // (-1: none fail).
  std::uint32_t late_split_wait_ms = 0;
  int thread_starts_allowed = -1;
};

// Fetches `job.url` into `job.output_path`. With `allow_release_hosts` the
// release-hosting hosts are admitted, up to 5 redirects per request are
// followed and a request on the caller's URL on the main host must ask for
// the pinned release path; without it only the vendor API host is admitted
// and no redirect is followed. A file larger than `max_bytes` fails; a
// non-zero `pinned_size` must equal a numeric Content-Length of a whole
// answer and the total of a ranged one. Returns true only when every byte of
// the file's total was received and written (checked where the pieces are
// joined); on failure `error_text` says why, naming the output file when it
// cannot be created or opened.
//
// Every request's wait has an end (CurrentWaitLimits().download): sending,
// the response head within the receive time-out, a head no larger than the
// header cap, and a body above the low-speed floor; past one the request is
// given up at once, leaving its own thread to end by itself. A secure-channel
// failure is retried once with TLS 1.2 alone, which every later request of
// the call (retries and ranges) then uses from its start.
//
// A body that ends early (closed, reset, a failed read, shorter than its
// Content-Length, or ended by the low-speed floor after at least
// kMinRetriedBytes) is asked for again after RetryWaitMs (a stop ends the
// wait at once); a range gives up after kMaxDownloadRetries retries in a row
// that brought fewer than kMinRetriedBytes each (an attempt that brought
// more starts that count again), and after at most kMaxDownloadRetries + 1 +
// its size / kMinRetriedBytes requests in all. Retries ask with Range and
// If-Range (the strong ETag, or the Last-Modified date) from the URL the last
// redirect led to, or from the caller's URL when that one answers 401, 403,
// 404 or 410. Only a 206 whose Content-Range continues the range exactly,
// with the known total, is appended; a 200 is the file whole again, from
// byte 0; a 206 that does not fit, a 416 or a 501 starts the file again as one
// plain GET, which is then the last try, and the bytes held stay until that
// answer's body comes. Any other status keeps what is held. A refusal (a
// status, a redirect or allowlist refusal, the header or size cap) is never
// retried, and neither is a failure to send or to receive a head unless the
// body was interrupted before.
//
// The first request of a new file asks for `Range: bytes=0-`, also with a
// pinned size; a 416 or 501 to it asks again without Range. A file of at
// least kMinRangedFileBytes (its pinned size, or the total of that first
// answer) whose first answer is a fitting 206 with a validator is created
// at its full size and comes on that one connection for as long as the
// stream's expected remaining time (the bytes missing at its rate since the
// head) stays within kSplitAfterSetUps times its request's set-up (from its
// start to its head), watched for one set-up first (WorthSplitting). Past
// that, the rest beyond the stream is cut into up to kMaxRanges ranges: the
// stream keeps the first and stops at its end (its connection is closed, not
// reused), and the others start at once, each on a connection, a watch and
// retries of its own, written at their offsets into the one file. A stream
// that ends first was never cut; one cut off before that resumes as the one
// stream and may still be cut. A kept partial
// (`partial`) is continued by asking for exactly its missing ranges, cut as
// a new file's are, on up to kMaxRanges connections; it is used only when it
// is a single-link plain file of a size that holds its ranges.
// `exchange` is replaceable so tests can inject the error codes that a live
// server cannot provoke.
bool DownloadHttpsFile(const DownloadJob& job, std::string& error_text);

}  // namespace vlm
