/*
 * Decides when a download's progress is worth showing and what it says, with the caller passing in
 * the clock. StartDownloadProgress fills the state that NextDownloadProgress then reads and
 * updates, using the position and size helpers.
 */
#include "install/download_progress_rules.h"

#include <algorithm>

namespace vlm {
namespace {

constexpr std::uint64_t kKib = 1024;
constexpr std::uint64_t kMib = 1048576;
// Keeps span * received within 64 bits; the bar has at most 100 steps.
constexpr std::uint64_t kLargestExactTotal = std::uint64_t{1} << 56;

// Cuts rather than rounds, so 2097151 bytes in MiB read 1.9, not 2.0 one byte early.
std::string TenthsText(std::uint64_t bytes, std::uint64_t unit) {
  const std::uint64_t tenths = (bytes % unit) * 10 / unit;
  return std::to_string(bytes / unit) + "." + std::to_string(tenths);
}

}  // namespace

// From 10 to 30 with 50 of 200 bytes gives 10 + 20 * 50 / 200 = 15.
int DownloadProgressPosition(int from, int to, std::uint64_t received, std::uint64_t total) {
  if (to - from < 2 || total == 0) return from;
  if (received >= total) return to - 1;
  while (total > kLargestExactTotal) {
    total >>= 1;
    received >>= 1;
  }
  const std::uint64_t span = static_cast<std::uint64_t>(to - from);
  const int step = static_cast<int>(span * received / total);
  // Halving can make received equal total, which would give the full span; this keeps the result
  // below `to`.
  return step < to - from ? from + step : to - 1;
}

std::string MibText(std::uint64_t bytes) { return TenthsText(bytes, kMib); }

std::string DownloadSizeText(std::uint64_t received, std::uint64_t total) {
  // The total picks the unit for both numbers, so 512 KiB of 2 MiB reads 0.5 / 2.0 MiB.
  const bool small = (total != 0 ? total : received) < kMib;
  const std::uint64_t unit = small ? kKib : kMib;
  const char* unit_name = small ? " KiB" : " MiB";
  if (total == 0) return TenthsText(received, unit) + unit_name;
  return TenthsText(received, unit) + " / " + TenthsText(total, unit) + unit_name;
}

DownloadProgressState StartDownloadProgress(int from, int to) {
  DownloadProgressState state;
  state.from = from;
  state.to = to;
  state.shown_position = from;
  return state;
}

bool NextDownloadProgress(DownloadProgressState& state, std::uint64_t now_ms,
                          std::uint64_t received, std::uint64_t total, int& position,
                          std::string& size_text) {
  if (!state.started) {
    state.started = true;
    state.shown_at_ms = now_ms;
    return false;
  }
  if (now_ms < state.shown_at_ms || now_ms - state.shown_at_ms < kDownloadProgressIntervalMs) {
    return false;
  }
  // A download that starts again from byte 0 counts its bytes anew, but the
  // bar never moves back.
  const int next_position = std::max(
      DownloadProgressPosition(state.from, state.to, received, total), state.shown_position);
  std::string next_text = DownloadSizeText(received, total);
  // Leaves shown_at_ms alone, so the next change shows without another wait.
  if (next_position == state.shown_position && next_text == state.shown_size_text) return false;
  state.shown_at_ms = now_ms;
  state.shown_position = next_position;
  state.shown_size_text = next_text;
  position = next_position;
  size_text = std::move(next_text);
  return true;
}

}  // namespace vlm
