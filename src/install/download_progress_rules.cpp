/*
 * Works out bar positions and status texts from byte counts and clock values passed in, with
 * integer arithmetic throughout. StartDownloadProgress sets up the state, NextDownloadProgress
 * decides for each piece whether an update is due, and NoteRetryWait makes the next piece a fresh
 * starting point. The state keeps the last update shown, not the last piece received, so a speed
 * covers the whole gap between updates.
 */
#include "install/download_progress_rules.h"

#include <algorithm>

namespace vlm {
namespace {

constexpr std::uint64_t kKib = 1024;
constexpr std::uint64_t kMib = 1048576;
// Keeps span * received within 64 bits; the bar has at most 100 steps.
constexpr std::uint64_t kLargestExactTotal = std::uint64_t{1} << 56;

std::string TenthsText(std::uint64_t bytes, std::uint64_t unit) {
  // Only the remainder is multiplied, so large counts cannot overflow: 3670016 bytes in MiB leave
  // 524288, which gives 5 tenths and "3.5".
  const std::uint64_t tenths = (bytes % unit) * 10 / unit;
  return std::to_string(bytes / unit) + "." + std::to_string(tenths);
}

}  // namespace

int DownloadProgressPosition(int from, int to, std::uint64_t received, std::uint64_t total) {
  if (to - from < 2 || total == 0) return from;
  if (received >= total) return to - 1;
  while (total > kLargestExactTotal) {
    total >>= 1;
    received >>= 1;
  }
  const std::uint64_t span = static_cast<std::uint64_t>(to - from);
  // From 10 to 30 with 50 of 200 bytes, 20 * 50 / 200 is 5 and the bar stands at 15.
  const int step = static_cast<int>(span * received / total);
  // Halving can make received equal to total, which would give the full span; this keeps the
  // result below `to`.
  return step < to - from ? from + step : to - 1;
}

std::string MibText(std::uint64_t bytes) { return TenthsText(bytes, kMib); }

std::string SpeedText(std::uint64_t bytes_per_second) {
  if (bytes_per_second >= kMib) return TenthsText(bytes_per_second, kMib) + " MiB/s";
  return std::to_string(bytes_per_second / kKib) + " KiB/s";
}

std::string TimeLeftText(std::uint64_t seconds) {
  if (seconds < 60) return "剩余约 " + std::to_string(seconds) + " 秒";
  return "剩余约 " + std::to_string((seconds + 59) / 60) + " 分钟";
}

std::string DownloadStatusText(std::uint64_t received, std::uint64_t total,
                               std::uint64_t bytes_per_second) {
  std::string text = DownloadSizeText(received, total);
  if (bytes_per_second == 0) return text;
  text += "，" + SpeedText(bytes_per_second);
  if (total > received) {
    const std::uint64_t left = total - received;
    // Rounds up without a sum that could overflow: 2500 bytes at 1000 a second give 3 seconds.
    text += "，" + TimeLeftText(left / bytes_per_second + (left % bytes_per_second != 0 ? 1 : 0));
  }
  return text;
}

std::string RetryingStatusText(std::uint64_t kept, std::uint64_t total) {
  return DownloadSizeText(kept, total) + "，正在重试…";
}

std::string DownloadSizeText(std::uint64_t received, std::uint64_t total) {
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
                          std::string& status_text) {
  if (!state.started) {
    state.started = true;
    state.shown_at_ms = now_ms;
    state.shown_received = received;
    return false;
  }
  // A clock value before the last update would wrap the subtraction. Past this check the elapsed
  // time is at least the interval, so the division below never divides by zero.
  if (now_ms < state.shown_at_ms || now_ms - state.shown_at_ms < kDownloadProgressIntervalMs) {
    return false;
  }
  std::uint64_t speed = 0;
  if (received >= state.shown_received) {
    const std::uint64_t rate =
        (received - state.shown_received) * 1000 / (now_ms - state.shown_at_ms);
    // A rate of 1200000 after a speed of 1000000 gives 1100000.
    speed = state.bytes_per_second == 0 ? rate : (state.bytes_per_second + rate) / 2;
  }
  // A download that starts again from byte 0 counts its bytes anew, but the
  // bar never moves back.
  const int next_position = std::max(
      DownloadProgressPosition(state.from, state.to, received, total), state.shown_position);
  std::string next_text = DownloadStatusText(received, total, speed);
  // The state stays as it was, so the next piece is checked again and its speed covers the longer
  // time.
  if (next_position == state.shown_position && next_text == state.shown_text) return false;
  state.shown_at_ms = now_ms;
  state.shown_received = received;
  state.bytes_per_second = speed;
  state.shown_position = next_position;
  state.shown_text = next_text;
  position = next_position;
  status_text = std::move(next_text);
  return true;
}

std::string NoteRetryWait(DownloadProgressState& state, std::uint64_t now_ms, std::uint64_t kept,
                          std::uint64_t total) {
  // The first piece after the wait starts the next interval and the speed.
  state.started = false;
  state.shown_at_ms = now_ms;
  state.shown_received = kept;
  state.bytes_per_second = 0;
  // Replacing the text makes the first due update after the wait differ, so it is shown even at an
  // unchanged position.
  state.shown_text = RetryingStatusText(kept, total);
  return state.shown_text;
}

}  // namespace vlm
