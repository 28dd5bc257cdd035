#include "net/wait_limits.h"

namespace vlm {
namespace {

// Name resolution, connection and sending, each within its own time-out.
constexpr std::uint32_t kSendWaitMs =
    kSessionTimeouts.resolve_ms + kSessionTimeouts.connect_ms + kSessionTimeouts.send_ms;
// One full TLS record per receive time-out: about 90 bytes a second for a
// download and 270 for the API, far below any line that still works, while a
// body that trickles a few bytes at a time ends within one window.
constexpr std::uint32_t kMinBytesPerWindow = 16384;
constexpr std::uint32_t kMaxHeaderBytes = 65536;

TransportWaitLimits g_limits = {
    {60000, kSendWaitMs, kMinBytesPerWindow, kMaxHeaderBytes},
    {180000, kSendWaitMs, kMinBytesPerWindow, kMaxHeaderBytes},
};

}  // namespace

const TransportWaitLimits& CurrentWaitLimits() { return g_limits; }

void ReplaceWaitLimits(const TransportWaitLimits& limits) { g_limits = limits; }

}  // namespace vlm
