// The SHA-256 of a download's bytes as they arrive in order (DownloadJob's
// `in_order`), computed on a thread of its own so that it keeps pace with the
// download instead of lengthening it; what it did not hash (bytes after a
// gap, bytes that came faster than it could hash) is left to a read-back of
// the file (Sha256FileRestHex). Includes windows.h.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "net/download.h"
#include "trust/sha256.h"

namespace vlm {

// The most bytes told but not yet hashed; beyond it the rest is read back.
inline constexpr std::size_t kArrivingDigestQueueBytes = std::size_t{1024} * 1024;

struct ArrivingDigest {
  ArrivingDigest() = default;
  ArrivingDigest(const ArrivingDigest&) = delete;
  ArrivingDigest& operator=(const ArrivingDigest&) = delete;
  // Ends the thread on every path (what it had not hashed is dropped).
  ~ArrivingDigest();

  std::mutex lock;
  std::condition_variable told;
  // Under `lock`: runs told and not yet hashed (an empty one starts the
  // digest again from byte 0), their bytes, where the told bytes end, whether
  // telling has stopped (a gap or a full queue), whether the hasher waits for
  // more, and whether the download has returned.
  std::deque<std::vector<unsigned char>> queued;
  std::size_t queued_bytes = 0;
  std::uint64_t told_end = 0;
  bool stopped = false;
  bool hasher_waiting = false;
  bool closed = false;
  // The hasher's own until it has been joined; then the caller's.
  Sha256Stream stream;
  std::thread hasher;
};

// Starts the digest and its thread; false when the system's provider cannot
// start a digest. Without a thread nothing is told: the whole file is read
// back.
bool StartArrivingDigest(ArrivingDigest& digest);

// The job's `in_order`: copies each run into the queue, never waits.
DownloadInOrderFn TellArrivingDigest(ArrivingDigest& digest);

// After the download has returned: lets the thread hash what was queued and
// joins it. `digest.stream` then covers the file's first `stream.bytes`
// bytes, to be finished by Sha256FileRestHex.
Sha256Stream& FinishArrivingDigest(ArrivingDigest& digest);

}  // namespace vlm
