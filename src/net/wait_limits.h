// How long a request may wait for the server, and how slow its body may be.
// Win32-free header.
#pragma once

#include <cstdint>

namespace vlm {

// The secure session's own time-outs (WinHttpSetTimeouts), the same for every
// request; each kind of request adds its receive time-out below.
struct SessionTimeouts {
  std::uint32_t resolve_ms;
  std::uint32_t connect_ms;
  std::uint32_t send_ms;
};
inline constexpr SessionTimeouts kSessionTimeouts = {15000, 20000, 30000};

struct RequestWaitLimits {
  // The session's receive time-out; also the longest wait for the response
  // head, and the window of the low-speed rule below.
  std::uint32_t receive_timeout_ms = 0;
  // Name resolution, connection, TLS handshake and sending, together.
  std::uint32_t send_wait_ms = 0;
  // A body that brings fewer bytes than this within one receive time-out is
  // given up as too slow.
  std::uint32_t min_bytes_per_window = 0;
  // The largest response head accepted, status line included.
  std::uint32_t max_header_bytes = 0;
  // A download's first wait before it asks again for an interrupted body;
  // each later retry waits twice as long as the one before.
  std::uint32_t first_retry_wait_ms = 1000;
};

struct TransportWaitLimits {
  RequestWaitLimits api;       // the JSON API client
  RequestWaitLimits download;  // the pinned downloader
};

// The limits that every request of this process uses.
const TransportWaitLimits& CurrentWaitLimits();

// Replaces them for the rest of the process. Only a test program's entry
// calls this, before any request starts, to keep a stall test short.
void ReplaceWaitLimits(const TransportWaitLimits& limits);

}  // namespace vlm
