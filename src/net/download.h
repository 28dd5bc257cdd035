// Pinned HTTPS downloader: one GET, redirects followed by hand and checked
// against the host allowlist at every hop, the body streamed to a file through
// one fixed buffer. Win32-free header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vlm {

struct RequestWatch;

// Sends a prepared request and receives the response head, reporting its
// phases to `watch` (request_watch.h). Returns 0, or the Windows error code
// of the call that failed. `request` is a WinHTTP request handle;
// `tls12_only` tells which protocol set its session was opened with. Runs on
// the request's own thread.
using HttpsExchangeFn = std::uint32_t (*)(void* request, RequestWatch& watch, bool tls12_only);

// The exchange used in production: SendAndReceiveHead without extra headers
// or body. The session already carries the protocol set, so `tls12_only` is
// not needed here.
std::uint32_t SendGetRequest(void* request, RequestWatch& watch, bool tls12_only);

// Told after each piece of the body is written: the bytes received so far and
// the announced length (0 when the response announces none). Runs on the
// request's own thread, so it must be cheap and safe to call from there.
using DownloadProgressFn = std::function<void(std::uint64_t received, std::uint64_t announced)>;

// Fetches `url` into `output_path` (created or overwritten). With
// `allow_release_hosts` the release-hosting hosts are admitted, up to 5
// redirects are followed and the first request on the main host must ask for
// the pinned release path; without it only the vendor API host is admitted and
// no redirect is followed. A body larger than `max_bytes` fails; a non-zero
// `pinned_size` must equal a numeric Content-Length of the final response.
// Returns true when the file is complete: a body that ends before a plain
// numeric Content-Length is a failure. On failure `error_text` says why and
// no output file remains, unless it could not be deleted. Every wait has an end
// (CurrentWaitLimits().download): sending, the response head within the receive time-out, a head no
// larger than the header cap, and a body above the low-speed floor; past one the call fails at
// once, leaving the request's own thread to end by itself. A secure-channel failure is retried once
// per call with TLS 1.2 alone. `progress`, when given, follows the body. `exchange` is replaceable
// so tests can inject the error codes that a live server cannot provoke.
bool DownloadHttpsFile(const std::wstring& url, const std::wstring& output_path,
                       std::uint64_t max_bytes, bool allow_release_hosts, std::string& error_text,
                       std::uint64_t pinned_size, const DownloadProgressFn& progress = nullptr,
                       HttpsExchangeFn exchange = SendGetRequest);

}  // namespace vlm
