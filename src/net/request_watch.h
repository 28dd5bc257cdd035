// Requests whose every wait has an end. A blocked synchronous WinHTTP call is
// not always ended by the platform (under some WinHTTP versions neither its
// receive time-out nor a close of its handle from another thread ends it), so
// each request runs on a request thread while the caller watches its phases
// against deadlines and, at a deadline, gives the thread up. The thread then
// touches nothing of the caller's again: all it holds is the shared state
// below and its own WinHTTP handles, and it ends whenever its blocked call
// returns. A request thread whose request finished serves the next request
// of any caller (a thread start costs milliseconds under some platforms),
// unless another already waits for one: then it ends. One that was given up
// never serves another. Includes winhttp.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/wait_limits.h"
#include "net/winhttp_handle.h"

namespace vlm {

enum class RequestPhase { kSending, kWaitingForHead, kBody, kFinished };

// Milliseconds during which the machine was awake (QueryUnbiasedInterruptTime).
// Every deadline of a watch is measured in it, so that a machine that sleeps
// during a request does not wake to a wait that ran out while it slept; the
// system's wait time-outs do not count sleep either.
std::uint64_t AwakeMilliseconds();

// The clock of a watch: AwakeMilliseconds, or a test's own.
using WatchClock = std::uint64_t (*)();

// Shared by the caller and the request thread; the thread holds `lock` while
// it touches anything that the caller owns (output file, progress callback),
// and checks `abandoned` first. The caller reads the thread's results only
// once the request is kFinished. A new watch is kSending, its send window
// started.
struct RequestWatch {
  explicit RequestWatch(const RequestWaitLimits& wait_limits,
                        WatchClock watch_clock = AwakeMilliseconds);

  const RequestWaitLimits limits;
  const WatchClock clock;
  // Set by the thread when the request finishes, and at a phase change whose
  // deadline comes before `caller_looks_ms`; later deadlines wait for the
  // caller's next look, which saves a wake-up per phase.
  UniqueHandle changed;

  std::mutex lock;
  bool abandoned = false;
  RequestPhase phase = RequestPhase::kSending;
  std::uint32_t phase_serial = 0;      // counts phase changes
  std::uint64_t phase_started_ms = 0;  // `clock` at the change
  std::uint64_t body_bytes = 0;        // bytes of the current body so far
  std::uint64_t caller_looks_ms = 0;   // `clock` of the caller's next look unless woken
};

// Request thread: the request moves to `phase` (a new body starts at 0); a
// move to the phase it is in changes nothing.
void EnterPhase(RequestWatch& watch, RequestPhase phase);

// Request thread: a new request of the same call is sent, with a send window
// of its own, whatever phase the previous one ended in.
void BeginSending(RequestWatch& watch);

// Request thread: runs `touch` (which may count body bytes and touch what the
// caller owns) under the lock and returns its result, unless the caller has
// given the request up: then false, and `touch` does not run.
template <typename Touch>
bool UnlessAbandoned(RequestWatch& watch, Touch&& touch) {
  std::lock_guard<std::mutex> held(watch.lock);
  return !watch.abandoned && touch();
}

enum class WatchEnd {
  kFinished,
  kNotStarted,
  kTooManyUnfinished,  // kMaxUnfinishedRequests given-up requests still run
  kSendTimedOut,
  kHeadTimedOut,
  kTooSlow,
  kStopped
};

// Given-up requests whose threads may still be blocked in the platform's call
// (some platforms end such a call only when the server closes the
// connection): at most this many at once in the process. A request that would
// need a new thread beyond them is not started (kTooManyUnfinished), so that
// a hostile server cannot pile up threads and sockets run after run.
inline constexpr int kMaxUnfinishedRequests = 8;

// How the error texts of one kind of request name it: "Download",
// "Download", "download"; "API request", "API response", "API request".
struct UnfinishedRequestNames {
  const char* request;  // "<request> timed out ..."
  const char* body;     // "<body> too slow ..."
  const char* thread;   // "Cannot start <thread> thread"
};

// The error text of a request that did not finish (`end` other than
// kFinished; empty for kFinished).
std::string UnfinishedRequestText(WatchEnd end, const UnfinishedRequestNames& names,
                                  const RequestWaitLimits& limits);

// Runs `work` on a request thread, an idle one or else a new one (the
// request is kFinished when it returns), and waits for it: sending may take
// `send_wait_ms`, the wait for the response head `receive_timeout_ms`, and a
// body must bring at least `min_bytes_per_window` bytes in every
// `receive_timeout_ms` from its start.
// At a deadline the caller gives the request up: `on_abandon` runs under the
// lock, with `abandoned` already set, and the call returns at once. The stop
// signal of the caller's run (run_stop.h) gives the request up the same way
// whatever its phase (kStopped); a stopped run starts no request. Without an
// idle thread while kMaxUnfinishedRequests given-up requests still run, the
// request is not started (kTooManyUnfinished).
WatchEnd RunWatched(const std::shared_ptr<RequestWatch>& watch, std::function<void()> work,
                    const std::function<void()>& on_abandon);

// What the caller keeps between its looks at one started request: the body
// whose low-speed windows it counts, the end of the current window and the
// bytes seen at its start.
struct WatchLook {
  std::uint32_t body_serial = 0;
  std::uint64_t window_end_ms = 0;
  std::uint64_t window_start_bytes = 0;
};

// RunWatched in parts, for a caller that watches several requests on one
// thread. StartWatched starts `work` as RunWatched does and returns at once:
// kFinished once it runs, else why it was not started (kStopped, kNotStarted,
// kTooManyUnfinished).
WatchEnd StartWatched(const std::shared_ptr<RequestWatch>& watch, std::function<void()> work);

// One look at a started request: true when it has ended, with `end`
// kFinished or, at a deadline that has passed, that deadline's end, the
// request given up as RunWatched gives it up (`on_abandon` under the lock).
// Otherwise false: look again at `look_at_ms` (the watch's clock), or sooner
// when `watch.changed` is set.
bool LookAtRequest(RequestWatch& watch, WatchLook& look, const std::function<void()>& on_abandon,
                   WatchEnd& end, std::uint64_t& look_at_ms);

// The run's stop for a started request: kFinished when it has finished, else
// it is given up (`on_abandon` as above) and kStopped.
WatchEnd StopRequest(RequestWatch& watch, const std::function<void()>& on_abandon);

// Sends the request (extra `headers` of `header_units` UTF-16 units and a
// `body` of `body_bytes`, either may be empty) and receives the response
// head, reporting the phases after sending to `watch` (the send window is
// the watch's own or BeginSending's). Returns 0, or the Windows error
// code of the failing call; ERROR_WINHTTP_HEADER_SIZE_OVERFLOW when the head
// is larger than `limits.max_header_bytes`.
std::uint32_t SendAndReceiveHead(HINTERNET request, RequestWatch& watch, const wchar_t* headers,
                                 std::uint32_t header_units, const void* body,
                                 std::uint32_t body_bytes);

}  // namespace vlm
