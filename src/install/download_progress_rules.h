// Where the install run's bar stands while a stage downloads, and the byte
// count shown after the stage's text. Free of Win32 so it also builds on the
// host.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// Updates of one download are at least this far apart.
inline constexpr std::uint64_t kDownloadProgressIntervalMs = 100;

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

// What one download has shown so far: at the start only the stage's own
// message, at its position and without a byte count.
struct DownloadProgressState {
  int from = 0;
  int to = 0;
  bool started = false;  // the first piece of the body has arrived
  std::uint64_t shown_at_ms = 0;
  int shown_position = 0;
  std::string shown_size_text;
};

DownloadProgressState StartDownloadProgress(int from, int to);

// True when an update is due at `now_ms`: at least the interval after the
// first piece of the body and after the last update, and a position or byte
// count that differs from the last one shown. The position never falls below
// the last one shown, also when the received count does (a download that
// starts again from byte 0). Then `position` and `size_text`
// hold the update and the state records it. Counting from the first piece,
// not from the request, keeps a short download free of updates however long
// its connection took.
bool NextDownloadProgress(DownloadProgressState& state, std::uint64_t now_ms,
                          std::uint64_t received, std::uint64_t total, int& position,
                          std::string& size_text);

}  // namespace vlm
