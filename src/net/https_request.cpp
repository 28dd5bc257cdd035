/*
 * Runs one WinHTTP request as a chain of asynchronous operations, each started by the calling
 * thread and then awaited on an event that the status callback sets. Opening prepares the handles
 * and the shared state, sending brings the response head, and the body is then read piece by piece
 * under a minimum-speed rule. Only one operation may be outstanding at a time, because all of them
 * share one event, one result and one buffer. After a time-out the operation may still be running,
 * so the request has to be closed, not used again.
 */
#include "net/https_request.h"

#include <atomic>
#include <vector>

namespace vlm {

struct AsyncRequestState {
  // The event resets itself when a wait succeeds, so one operation's completion cannot satisfy the
  // wait for the next.
  explicit AsyncRequestState(const RequestWaitLimits& wait_limits)
      : completed(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
        buffer(kReadBufferBytes),
        limits(wait_limits) {}

  static constexpr DWORD kReadBufferBytes = 65536;

  // The initial share belongs to HttpsRequest; OpenHttpsRequest adds the callback's share once the
  // callback is registered.
  std::atomic<int> owners{1};
  UniqueHandle completed;  // set by the callback when the operation ends
  // Written by the callback before it sets `completed`.
  DWORD status = 0;
  // Zero means success; a failure is reported through the same event as a completion, so check
  // this after each wait.
  DWORD error = 0;
  DWORD bytes = 0;
  // Sized once and never resized, so the pointer given to WinHTTP stays valid while a read is
  // pending.
  std::vector<unsigned char> buffer;  // the target of every read
  RequestWaitLimits limits;
};

void AsyncRequestStateRelease::operator()(AsyncRequestState* state) const {
  // fetch_sub returns the count before the subtraction, so 1 marks the last share and exactly one
  // side deletes.
  if (state->owners.fetch_sub(1) == 1) delete state;
}

namespace {

// Turns WinHTTP's notices into a result in the shared state, possibly on a WinHTTP worker thread.
// Only notices that end an operation reach SetEvent.
void CALLBACK OnRequestStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                              DWORD info_length) {
  auto* state = reinterpret_cast<AsyncRequestState*>(context);
  if (state == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      AsyncRequestStateRelease()(state);  // the last notice for this handle
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->bytes = 0;
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->bytes = *static_cast<const DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // For a finished read the count comes in `info_length`, and `info` points to the buffer; for
      // the availability notice above, `info` points to the count itself.
      state->bytes = info_length;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const DWORD code = static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError;
      // A zero code is replaced because the waiting thread would take it for success.
      state->error = code != 0 ? code : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    default:
      // Progress notices must not set the event, or a wait would return before its operation had
      // ended.
      return;
  }
  state->status = status;
  // Comes after the fields are written: the waiting thread reads them without a lock as soon as it
  // wakes.
  SetEvent(state->completed.get());
}

std::uint64_t NowMs() { return GetTickCount64(); }

// Waits for the operation that was just started, at most until `deadline_ms`.
// True when it ended, successfully or not (state.error tells).
bool AwaitCompletion(AsyncRequestState& state, std::uint64_t deadline_ms) {
  const std::uint64_t now = NowMs();
  // A deadline already past gives a wait of 0 instead of a wrapped huge one, and still picks up a
  // completion that has been signalled.
  const DWORD wait = deadline_ms > now ? static_cast<DWORD>(deadline_ms - now) : 0;
  return WaitForSingleObject(state.completed.get(), wait) == WAIT_OBJECT_0;
}

// Call before starting an operation: a start that fails reports no completion.
void PrepareOperation(AsyncRequestState& state) {
  // Cleared before the start, not after it, because the callback may deliver the result before the
  // starting call returns.
  state.error = 0;
  state.bytes = 0;
}

}  // namespace

OpenRequestResult OpenHttpsRequest(HINTERNET session, const HttpsUrlParts& parts,
                                   const wchar_t* verb, const RequestWaitLimits& limits,
                                   HttpsRequest& out, std::uint32_t& last_error) {
  out.state.reset(new AsyncRequestState(limits));
  if (!out.state->completed) {
    last_error = GetLastError();
    return OpenRequestResult::kOpenFailed;
  }
  out.connection.reset(WinHttpConnect(session, parts.host.c_str(), parts.port, 0));
  if (out.connection) {
    out.request.reset(WinHttpOpenRequest(out.connection.get(), verb, parts.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE));
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(out.state.get());
  // The context is set before the callback is registered, so each notice finds the state. If a
  // step here fails, no callback is installed and the owner's single share frees the state.
  if (!out.request ||
      !WinHttpSetOption(out.request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                        sizeof(context)) ||
      WinHttpSetStatusCallback(out.request.get(), OnRequestStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                   WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    last_error = GetLastError();
    return OpenRequestResult::kOpenFailed;
  }
  // From here the handle-closing notice holds a share of the state.
  out.state->owners.fetch_add(1);

  // Left on, WinHTTP would follow redirects by itself, past the allowlist.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(out.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                        sizeof(policy))) {
    last_error = GetLastError();
    return OpenRequestResult::kRedirectPolicyFailed;
  }
  // Where the platform does not support the cap, SendAndReceiveHead measures
  // the head once it is complete.
  DWORD header_cap = limits.max_header_bytes;
  WinHttpSetOption(out.request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_cap,
                   sizeof(header_cap));
  return OpenRequestResult::kOpened;
}

// Performs two operations in turn, sending and receiving, each with a deadline counted from its
// own start; the total wait can therefore reach the sum of both limits.
std::uint32_t SendAndReceiveHead(HttpsRequest& request, const wchar_t* headers,
                                 std::uint32_t header_units, const void* body,
                                 std::uint32_t body_bytes) {
  AsyncRequestState& state = *request.state;
  PrepareOperation(state);
  if (!WinHttpSendRequest(request.request.get(),
                          header_units != 0 ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                          header_units, const_cast<void*>(body), body_bytes, body_bytes,
                          reinterpret_cast<DWORD_PTR>(&state))) {
    return GetLastError();
  }
  if (!AwaitCompletion(state, NowMs() + state.limits.send_wait_ms)) return ERROR_TIMEOUT;
  if (state.error != 0) return state.error;

  PrepareOperation(state);
  if (!WinHttpReceiveResponse(request.request.get(), nullptr)) return GetLastError();
  if (!AwaitCompletion(state, NowMs() + state.limits.receive_timeout_ms)) return ERROR_TIMEOUT;
  if (state.error != 0) return state.error;

  DWORD head_bytes = 0;
  // Asked without a buffer, the query fails and reports the size needed in bytes. Halved to UTF-16
  // units, a cap of 1000 lets 2000 bytes pass and refuses 2002.
  if (!WinHttpQueryHeaders(request.request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF,
                           WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &head_bytes,
                           WINHTTP_NO_HEADER_INDEX) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      head_bytes / sizeof(wchar_t) > state.limits.max_header_bytes) {
    return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
  }
  return 0;
}

// The first speed window starts at construction, so time spent between building the reader and the
// first read counts against it.
BodyReader::BodyReader(HttpsRequest& body_request)
    : request(body_request), window_end_ms(NowMs() + body_request.state->limits.receive_timeout_ms) {}

namespace {

// Waits for the started read or availability query under the low-speed rule.
// False when a whole window passed with too few bytes.
bool AwaitPaced(BodyReader& reader) {
  AsyncRequestState& state = *reader.request.state;
  for (;;) {
    const bool ended = AwaitCompletion(state, reader.window_end_ms);
    // Windows that closed meanwhile are judged by what they brought.
    while (NowMs() >= reader.window_end_ms) {
      // Time between calls counts as well. With 1000 ms windows, one ending at 1000 and the clock
      // at 2500, the first window is judged by its bytes and the second by 0, which fails any
      // non-zero minimum.
      if (reader.window_bytes < state.limits.min_bytes_per_window) return false;
      reader.window_bytes = 0;
      reader.window_end_ms += state.limits.receive_timeout_ms;
    }
    // `ended` is tested after the windows, so a late completion does not excuse a slow one.
    // Otherwise the loop goes on waiting for the same operation.
    if (ended) return true;
  }
}

}  // namespace

BodyRead NextBodyPiece(BodyReader& reader, const unsigned char*& data, std::uint32_t& size) {
  AsyncRequestState& state = *reader.request.state;
  HINTERNET handle = reader.request.request.get();
  for (;;) {
    // What is left of an earlier answer is read first: 100000 available bytes give a piece of
    // 65536, then one of 34464, with no new query between them.
    if (reader.available == 0) {
      PrepareOperation(state);
      if (!WinHttpQueryDataAvailable(handle, nullptr)) return BodyRead::kAvailabilityFailed;
      if (!AwaitPaced(reader)) return BodyRead::kTooSlow;
      if (state.error != 0) return BodyRead::kAvailabilityFailed;
      // A successful query that reports zero bytes is how WinHTTP marks the end of the body.
      if (state.bytes == 0) return BodyRead::kEnd;
      reader.available = state.bytes;
    }
    const DWORD wanted = reader.available < AsyncRequestState::kReadBufferBytes
                             ? reader.available
                             : AsyncRequestState::kReadBufferBytes;
    PrepareOperation(state);
    if (!WinHttpReadData(handle, state.buffer.data(), wanted, nullptr)) return BodyRead::kReadFailed;
    if (!AwaitPaced(reader)) return BodyRead::kTooSlow;
    if (state.error != 0) return BodyRead::kReadFailed;
    // Clamped to the amount asked for, so that the subtraction from `available` cannot wrap below
    // zero.
    const DWORD received = state.bytes < wanted ? state.bytes : wanted;
    if (received == 0) {
      reader.available = 0;  // ask for availability again
      continue;
    }
    reader.available -= received;
    // Counted only after the wait, so a piece that arrives as a window closes goes to the next
    // window.
    reader.window_bytes += received;
    data = state.buffer.data();
    size = received;
    return BodyRead::kPiece;
  }
}

}  // namespace vlm
