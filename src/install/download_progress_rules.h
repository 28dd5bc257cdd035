// Where the install run's bar stands while a stage downloads, and what the
// status shows after the stage's text: the bytes, the speed and the time
// left. Free of Win32 so it also builds on the host. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// Updates of one download are at least this far apart: at most twice a second.
inline constexpr std::uint64_t kDownloadProgressIntervalMs = 500;

// `from` plus the received share of the way to `to`, rounded down, and never
// `to` itself: that position belongs to the next stage. `from` when the total
// is unknown (0) or the way is empty.
int DownloadProgressPosition(int from, int to, std::uint64_t received, std::uint64_t total);

// A byte count in MiB with one decimal, rounded down ("0.0", "3.5", "256.0"),
// so a partial download never shows its total.
std::string MibText(std::uint64_t bytes);

// "<received> / <total> MiB", or "<received> MiB" when the total is unknown (0).
// Below 1 MiB (the total, or the received count when the total is unknown)
// both counts are in KiB with one decimal, rounded down, so a small file does
// not read "0.0 / 0.0 MiB".
std::string DownloadSizeText(std::uint64_t received, std::uint64_t total);

// A speed in bytes a second: "1.2 MiB/s" from 1 MiB/s on (one decimal,
// rounded down), else whole KiB ("96 KiB/s").
std::string SpeedText(std::uint64_t bytes_per_second);

// The time left, rounded up: "剩余约 8 秒" below a minute, else whole minutes
// ("剩余约 3 分钟").
std::string TimeLeftText(std::uint64_t seconds);

// The status after the stage's text: the byte count, then with a known speed
// the speed, and with a known total not yet reached the time left at that
// speed ("1.1 / 3.5 MiB，1.2 MiB/s，剩余约 3 秒").
std::string DownloadStatusText(std::uint64_t received, std::uint64_t total,
                               std::uint64_t bytes_per_second);

// The status during a retry's wait ("1.1 / 3.5 MiB，正在重试…").
std::string RetryingStatusText(std::uint64_t kept, std::uint64_t total);

// What one download has shown so far: at the start only the stage's own
// message, at its position and without a byte count.
struct DownloadProgressState {
  int from = 0;
  int to = 0;
  bool started = false;  // the first piece of the body has arrived
  std::uint64_t shown_at_ms = 0;
  std::uint64_t shown_received = 0;    // the bytes at that time
  std::uint64_t bytes_per_second = 0;  // 0 until two updates are apart
  int shown_position = 0;
  std::string shown_text;
};

DownloadProgressState StartDownloadProgress(int from, int to);

// True when an update is due at `now_ms`: at least the interval after the
// first piece of the body and after the last update, and a position or
// status that differs from the last one shown. The speed is the bytes since
// the last update over its time, averaged with the speed before (a count
// that falls, a download started again, forgets the speed). The position
// never falls below the last one shown, also when the received count does.
// Then `position` and `status_text` (DownloadStatusText) hold the update and
// the state records it. Counting from the first piece, not from the request,
// keeps a short download free of updates however long its connection took.
bool NextDownloadProgress(DownloadProgressState& state, std::uint64_t now_ms,
                          std::uint64_t received, std::uint64_t total, int& position,
                          std::string& status_text);

// A retry's wait begins at `now_ms` with `kept` bytes held: the status to
// show (RetryingStatusText) at the position shown. The first piece of the
// body after the wait starts the next interval and the speed anew.
std::string NoteRetryWait(DownloadProgressState& state, std::uint64_t now_ms, std::uint64_t kept,
                          std::uint64_t total);

}  // namespace vlm
