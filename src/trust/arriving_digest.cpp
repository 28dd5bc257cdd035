/*
 * Hashes a download's bytes on a second thread while they arrive. The callback from
 * TellArrivingDigest queues copies under the lock, and HashWhatIsTold takes them off one by one
 * and feeds them to the stream outside it. Once a run is refused, later ones are too, so the
 * stream covers an unbroken prefix. FinishArrivingDigest drains the queue and joins, and only then
 * may the caller touch the stream.
 */
#include "trust/arriving_digest.h"

#include <system_error>
#include <utility>

namespace vlm {
namespace {

void HashWhatIsTold(ArrivingDigest& digest) {
  for (;;) {
    std::vector<unsigned char> run;
    {
      // Held only to take one run, so telling does not wait for the hashing below.
      std::unique_lock<std::mutex> held(digest.lock);
      digest.hasher_waiting = true;
      digest.told.wait(held, [&] { return !digest.queued.empty() || digest.closed; });
      digest.hasher_waiting = false;
      if (digest.queued.empty()) return;  // closed, and everything told is hashed
      run = std::move(digest.queued.front());
      digest.queued.pop_front();
      digest.queued_bytes -= run.size();
    }
    if (run.empty()) {
      StartSha256(digest.stream);
    } else {
      AddToSha256(digest.stream, run.data(), static_cast<std::uint32_t>(run.size()));
    }
  }
}

void Close(ArrivingDigest& digest, bool drop_queued) {
  {
    std::lock_guard<std::mutex> held(digest.lock);
    digest.closed = true;
    if (drop_queued) {
      digest.queued.clear();
      digest.queued_bytes = 0;
    }
  }
  digest.told.notify_one();
  // Not joinable when no thread started or Finish has already joined it, so the destructor may
  // follow Finish.
  if (digest.hasher.joinable()) digest.hasher.join();
}

}  // namespace

ArrivingDigest::~ArrivingDigest() { Close(*this, true); }

bool StartArrivingDigest(ArrivingDigest& digest) {
  if (!StartSha256(digest.stream)) return false;
  try {
    digest.hasher = std::thread(HashWhatIsTold, std::ref(digest));
  } catch (const std::system_error&) {
    // No thread: nothing is told (TellArrivingDigest), all is read back.
  }
  return true;
}

DownloadInOrderFn TellArrivingDigest(ArrivingDigest& digest) {
  return [&digest](std::uint64_t offset, const unsigned char* data, std::uint32_t size) {
    std::lock_guard<std::mutex> held(digest.lock);
    if (digest.closed || !digest.hasher.joinable()) return;
    if (offset == 0 && (digest.told_end != 0 || digest.stopped)) {
      // The file starts again: so does the digest, after what is under way.
      digest.queued.clear();
      digest.queued.emplace_back();
      digest.queued_bytes = 0;
      digest.told_end = 0;
      digest.stopped = false;
    }
    // With 1,000,000 bytes queued, a run of 65,536 would make 1,065,536, above the limit of
    // 1,048,576, so telling stops.
    if (digest.stopped || offset != digest.told_end ||
        digest.queued_bytes + size > kArrivingDigestQueueBytes) {
      digest.stopped = true;
      return;
    }
    digest.queued.emplace_back(data, data + size);
    digest.queued_bytes += size;
    digest.told_end += size;
    // No wake-up is lost: the flag changes under the lock, and a busy hasher looks at the queue
    // again before it waits.
    if (digest.hasher_waiting) digest.told.notify_one();
  };
}

Sha256Stream& FinishArrivingDigest(ArrivingDigest& digest) {
  Close(digest, false);
  return digest.stream;
}

}  // namespace vlm
