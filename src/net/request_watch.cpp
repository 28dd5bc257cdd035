#include "net/request_watch.h"

#include <vector>

#include "platform/run_stop.h"

namespace vlm {
namespace {

// A request thread. It serves one request after another for as long as none
// of them is given up: a thread whose request was abandoned may still be
// blocked in the platform's call and is never handed another request; it ends
// when its call returns. Its job is written and taken under the pool's lock.
// The hand-over is a condition variable, not an event: where events are a
// server's objects (under Wine) it needs no round trip to the server.
struct RequestWorker {
  CONDITION_VARIABLE job_ready = CONDITION_VARIABLE_INIT;
  bool has_job = false;
  std::shared_ptr<RequestWatch> watch;
  std::function<void()> work;
};

// The workers waiting for a request. Several callers may start requests at
// once: each takes an idle worker, or starts a new one when none is idle.
struct WorkerPool {
  SRWLOCK lock = SRWLOCK_INIT;
  std::vector<RequestWorker*> idle;
  int unfinished = 0;  // given-up requests whose threads have not ended
};

WorkerPool& Pool() {
  // Never destroyed: an abandoned thread may still be blocked in its call,
  // and an idle one waiting, while the process ends.
  static WorkerPool* const pool = new WorkerPool;
  return *pool;
}

// Holds the pool's lock for its scope.
class PoolLock {
 public:
  PoolLock() { AcquireSRWLockExclusive(&Pool().lock); }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;
  ~PoolLock() { ReleaseSRWLockExclusive(&Pool().lock); }
};

// Idle request threads kept for the next request. The requests of a run come
// one after another, apart from a download's ranges; a thread costs about a
// megabyte of memory under Wine, so the ranges' other threads end with their
// requests rather than wait for a next download.
constexpr std::size_t kMaxIdleWorkers = 1;

// What a request thread does once its request is over.
enum class AfterRequest { kServeNext, kEnd, kGivenUp };

// Request thread, holding no lock: the request is kFinished and the worker
// idle (kServeNext) or, with kMaxIdleWorkers idle already, ending (kEnd);
// kGivenUp when the caller gave the request up. The worker is idle before the
// caller learns of the end, so that the caller's next request finds it.
AfterRequest FinishRequest(RequestWatch& watch, RequestWorker& worker);

DWORD WINAPI RequestThread(void* parameter) {
  const std::unique_ptr<RequestWorker> worker(static_cast<RequestWorker*>(parameter));
  for (;;) {
    std::shared_ptr<RequestWatch> watch;
    std::function<void()> work;
    {
      const PoolLock held;
      while (!worker->has_job) {
        SleepConditionVariableSRW(&worker->job_ready, &Pool().lock, INFINITE, 0);
      }
      worker->has_job = false;
      watch = std::move(worker->watch);
      work = std::move(worker->work);
    }
    work();
    work = nullptr;  // the job's state is released before the caller hears of the end
    const AfterRequest after = FinishRequest(*watch, *worker);
    if (after == AfterRequest::kServeNext) continue;
    if (after == AfterRequest::kGivenUp) {
      const PoolLock held;
      --Pool().unfinished;
    }
    return 0;
  }
}

// Under the watch's lock, as the caller gives the request up: its thread
// counts among the unfinished until it ends.
void CountGivenUp() {
  const PoolLock held;
  ++Pool().unfinished;
}

// Hands `work` to an idle worker, or to a new thread when none is idle and
// fewer than kMaxUnfinishedRequests given-up requests still run.
WatchEnd StartOnWorker(const std::shared_ptr<RequestWatch>& watch, std::function<void()> work) {
  {
    const PoolLock held;
    std::vector<RequestWorker*>& idle = Pool().idle;
    if (!idle.empty()) {
      RequestWorker* worker = idle.back();
      idle.pop_back();
      worker->watch = watch;
      worker->work = std::move(work);
      worker->has_job = true;
      WakeConditionVariable(&worker->job_ready);
      return WatchEnd::kFinished;
    }
    if (Pool().unfinished >= kMaxUnfinishedRequests) return WatchEnd::kTooManyUnfinished;
  }
  auto worker = std::make_unique<RequestWorker>();
  worker->watch = watch;
  worker->work = std::move(work);
  worker->has_job = true;
  const UniqueHandle thread(CreateThread(nullptr, 0, RequestThread, worker.get(), 0, nullptr));
  if (!thread) return WatchEnd::kNotStarted;
  static_cast<void>(worker.release());  // the thread owns it now
  return WatchEnd::kFinished;
}

// Some platforms return from a synchronous send only once the response head
// has come, so the head's wait starts when the platform reports the request
// sent. Synchronous callbacks run on the calling thread, during its call.
void CALLBACK OnRequestSent(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_SENT && context != 0) {
    EnterPhase(*reinterpret_cast<RequestWatch*>(context), RequestPhase::kWaitingForHead);
  }
}

struct PhaseView {
  RequestPhase phase;
  std::uint32_t serial;
  std::uint64_t started_ms;
  std::uint64_t body_bytes;
};

PhaseView ReadPhase(RequestWatch& watch) {
  std::lock_guard<std::mutex> held(watch.lock);
  return {watch.phase, watch.phase_serial, watch.phase_started_ms, watch.body_bytes};
}

}  // namespace

std::uint64_t AwakeMilliseconds() {
  ULONGLONG hundred_ns = 0;
  QueryUnbiasedInterruptTime(&hundred_ns);
  return hundred_ns / 10000;
}

RequestWatch::RequestWatch(const RequestWaitLimits& wait_limits, WatchClock watch_clock)
    : limits(wait_limits),
      clock(watch_clock),
      changed(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      phase_started_ms(watch_clock()) {}

namespace {

// Under the lock: the request is in `phase` from now on.
void StartPhase(RequestWatch& watch, RequestPhase phase) {
  watch.phase = phase;
  ++watch.phase_serial;
  watch.phase_started_ms = watch.clock();
  watch.body_bytes = 0;
}

// Under the lock, after StartPhase: whether the caller must look before its
// next planned look, at the new phase's first deadline or its end.
bool CallerMustLook(const RequestWatch& watch) {
  if (watch.phase == RequestPhase::kFinished) return true;
  const std::uint32_t wait = watch.phase == RequestPhase::kSending
                                 ? watch.limits.send_wait_ms
                                 : watch.limits.receive_timeout_ms;
  return watch.phase_started_ms + wait < watch.caller_looks_ms;
}

AfterRequest FinishRequest(RequestWatch& watch, RequestWorker& worker) {
  bool kept = false;
  {
    std::lock_guard<std::mutex> held(watch.lock);
    if (watch.abandoned) return AfterRequest::kGivenUp;
    StartPhase(watch, RequestPhase::kFinished);
    const PoolLock pooled;
    kept = Pool().idle.size() < kMaxIdleWorkers;
    if (kept) Pool().idle.push_back(&worker);
  }
  SetEvent(watch.changed.get());
  return kept ? AfterRequest::kServeNext : AfterRequest::kEnd;
}

}  // namespace

void EnterPhase(RequestWatch& watch, RequestPhase phase) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> held(watch.lock);
    if (watch.phase == phase) return;
    StartPhase(watch, phase);
    wake = CallerMustLook(watch);
  }
  if (wake) SetEvent(watch.changed.get());
}

void BeginSending(RequestWatch& watch) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> held(watch.lock);
    StartPhase(watch, RequestPhase::kSending);
    wake = CallerMustLook(watch);
  }
  if (wake) SetEvent(watch.changed.get());
}

WatchEnd StartWatched(const std::shared_ptr<RequestWatch>& watch, std::function<void()> work) {
  const HANDLE stop = ThreadStopEvent();
  if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return WatchEnd::kStopped;
  if (!watch->changed) return WatchEnd::kNotStarted;
  return StartOnWorker(watch, std::move(work));
}

bool LookAtRequest(RequestWatch& watch, WatchLook& look, const std::function<void()>& on_abandon,
                   WatchEnd& end, std::uint64_t& look_at_ms) {
  const RequestWaitLimits& limits = watch.limits;
  for (;;) {
    const PhaseView view = ReadPhase(watch);
    if (view.phase == RequestPhase::kFinished) {
      end = WatchEnd::kFinished;
      return true;
    }
    const std::uint64_t now = watch.clock();
    std::uint64_t deadline = 0;
    WatchEnd end_at_deadline = WatchEnd::kFinished;
    if (view.phase == RequestPhase::kSending) {
      deadline = view.started_ms + limits.send_wait_ms;
      end_at_deadline = WatchEnd::kSendTimedOut;
    } else if (view.phase == RequestPhase::kWaitingForHead) {
      deadline = view.started_ms + limits.receive_timeout_ms;
      end_at_deadline = WatchEnd::kHeadTimedOut;
    } else {
      if (view.serial != look.body_serial) {  // a new body: its first window starts
        look.body_serial = view.serial;
        look.window_end_ms = view.started_ms + limits.receive_timeout_ms;
        look.window_start_bytes = 0;
      }
      if (now >= look.window_end_ms) {
        if (view.body_bytes - look.window_start_bytes < limits.min_bytes_per_window) {
          end_at_deadline = WatchEnd::kTooSlow;
        } else {
          look.window_start_bytes = view.body_bytes;
          look.window_end_ms += limits.receive_timeout_ms;
          continue;
        }
      }
      deadline = look.window_end_ms;
    }
    if (now >= deadline && end_at_deadline != WatchEnd::kFinished) {
      std::lock_guard<std::mutex> held(watch.lock);
      // The thread may have moved on since the look above; judge afresh.
      if (watch.phase_serial != view.serial || watch.body_bytes != view.body_bytes) continue;
      watch.abandoned = true;
      CountGivenUp();
      on_abandon();
      end = end_at_deadline;
      return true;
    }
    {
      std::lock_guard<std::mutex> held(watch.lock);
      if (watch.phase_serial != view.serial) continue;  // moved on since the look above
      watch.caller_looks_ms = deadline;
    }
    look_at_ms = deadline;
    return false;
  }
}

WatchEnd StopRequest(RequestWatch& watch, const std::function<void()>& on_abandon) {
  std::lock_guard<std::mutex> held(watch.lock);
  if (watch.phase == RequestPhase::kFinished) return WatchEnd::kFinished;
  watch.abandoned = true;
  CountGivenUp();
  on_abandon();
  return WatchEnd::kStopped;
}

WatchEnd RunWatched(const std::shared_ptr<RequestWatch>& watch, std::function<void()> work,
                    const std::function<void()>& on_abandon) {
  const WatchEnd started = StartWatched(watch, std::move(work));
  if (started != WatchEnd::kFinished) return started;
  const HANDLE stop = ThreadStopEvent();
  WatchLook look;
  for (;;) {
    WatchEnd end = WatchEnd::kFinished;
    std::uint64_t look_at_ms = 0;
    if (LookAtRequest(*watch, look, on_abandon, end, look_at_ms)) return end;
    const std::uint64_t now = watch->clock();
    const HANDLE waits[] = {watch->changed.get(), stop};
    if (WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE,
                               look_at_ms > now ? static_cast<DWORD>(look_at_ms - now) : 0) ==
        WAIT_OBJECT_0 + 1) {
      return StopRequest(*watch, on_abandon);
    }
  }
}

std::string UnfinishedRequestText(WatchEnd end, const UnfinishedRequestNames& names,
                                  const RequestWaitLimits& limits) {
  switch (end) {
    case WatchEnd::kFinished:
      break;
    case WatchEnd::kNotStarted:
      return std::string("Cannot start ") + names.thread + " thread";
    case WatchEnd::kTooManyUnfinished:
      return std::string(names.request) +
             " not started: " + std::to_string(kMaxUnfinishedRequests) +
             " earlier requests are still unfinished";
    case WatchEnd::kSendTimedOut:
      return std::string(names.request) + " timed out sending the request";
    case WatchEnd::kHeadTimedOut:
      return std::string(names.request) + " timed out waiting for response headers";
    case WatchEnd::kStopped:
      return std::string(names.request) + " stopped";
    case WatchEnd::kTooSlow:
      return std::string(names.body) + " too slow (fewer than " +
             std::to_string(limits.min_bytes_per_window) + " bytes in " +
             std::to_string(limits.receive_timeout_ms / 1000) + " s)";
  }
  return std::string();
}

std::uint32_t SendAndReceiveHead(HINTERNET request, RequestWatch& watch, const wchar_t* headers,
                                 std::uint32_t header_units, const void* body,
                                 std::uint32_t body_bytes) {
  if (WinHttpSetStatusCallback(request, OnRequestSent, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return GetLastError();
  }
  if (!WinHttpSendRequest(request, header_units != 0 ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                          header_units, const_cast<void*>(body), body_bytes, body_bytes,
                          reinterpret_cast<DWORD_PTR>(&watch))) {
    return GetLastError();
  }
  EnterPhase(watch, RequestPhase::kWaitingForHead);
  if (!WinHttpReceiveResponse(request, nullptr)) return GetLastError();

  // Windows refuses a larger head by itself (WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE);
  // where the platform does not, the finished head is measured.
  DWORD head_bytes = 0;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           WINHTTP_NO_OUTPUT_BUFFER, &head_bytes, WINHTTP_NO_HEADER_INDEX) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      head_bytes / sizeof(wchar_t) > watch.limits.max_header_bytes) {
    return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
  }
  EnterPhase(watch, RequestPhase::kBody);
  return 0;
}

}  // namespace vlm
