#include "net/download.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "net/download_output.h"
#include "net/download_request.h"
#include "net/piece_store.h"
#include "net/request_watch.h"
#include "platform/handles.h"
#include "platform/run_stop.h"

namespace vlm {
namespace {

constexpr UnfinishedRequestNames kDownloadNames = {"Download", "Download", "download"};

// What every piece of one download shares on the caller's side.
struct Download {
  explicit Download(const DownloadJob& download_job)
      : job(&download_job),
        store(download_job.progress, download_job.retry,
              download_job.partial != nullptr && download_job.keep) {}

  const DownloadJob* job;
  RequestWaitLimits limits;
  bool may_split = false;
  PieceStore store;
  OutputFile output;
  UniqueHandle split_ready;             // set once the first stream cuts the file into ranges
  std::shared_ptr<KeepChannel> keeper;  // null unless the job keeps its partial
  HANDLE stop = nullptr;                // the run's stop, for the ranges' threads
  bool last_try = false;                // a plain GET after a ranged answer that did not fit
  bool probe_done = false;              // the first "bytes=0-" has been asked
  int threads_started = 0;              // for DownloadJob::thread_starts_allowed
};

// Starts `work` on a thread of its own; false when the platform cannot (the
// standard thread reports that by an exception, taken here as a result).
template <typename Work>
bool StartDownloadThread(Download& download, std::thread& thread, Work&& work) {
  const int allowed = download.job->thread_starts_allowed;
  if (allowed >= 0 && download.threads_started >= allowed) return false;
  try {
    thread = std::thread(std::forward<Work>(work));
  } catch (const std::system_error&) {
    return false;
  }
  ++download.threads_started;
  return true;
}

struct PieceEnd {
  AttemptEnd end = AttemptEnd::kRefused;
  std::string error_text;
};

// Waits before a retry; false when the run's stop ends the wait.
bool WaitBeforeRetry(std::uint32_t wait_ms) {
  const HANDLE stop = ThreadStopEvent();
  if (stop == nullptr) {
    Sleep(wait_ms);
    return true;
  }
  return WaitForSingleObject(stop, wait_ms) != WAIT_OBJECT_0;
}

std::shared_ptr<Attempt> MakeAttempt(Download& download, std::size_t piece_index,
                                     const std::string& error_text) {
  const DownloadJob& job = *download.job;
  const PiecePlan plan = download.store.Plan(piece_index);
  const Piece& piece = plan.piece;
  std::wstring url = plan.resume_url.empty() ? job.url : plan.resume_url;
  auto attempt = std::make_shared<Attempt>();
  attempt->tls12_fallback = plan.tls12_only;
  attempt->keeper = download.keeper;
  attempt->watch = std::make_shared<RequestWatch>(download.limits);
  attempt->exchange = job.exchange;
  attempt->allow_release_hosts = job.allow_release_hosts;
  attempt->max_bytes = job.max_bytes;
  attempt->pinned_size = job.pinned_size;
  attempt->caller_url = job.url;
  attempt->from_caller_url = url == job.url;
  attempt->url = std::move(url);
  attempt->error_text = error_text;
  attempt->store = &download.store;
  attempt->piece = piece_index;
  attempt->output = &download.output;
  attempt->split_ready = download.split_ready.get();
  const std::uint64_t next = piece.begin + piece.have;
  attempt->whole_piece = piece.begin == 0 && (piece.end == 0 || piece.end == plan.total);
  attempt->may_split = download.may_split;
  // A range can only continue bytes whose validator and total are known;
  // otherwise the piece (then the whole file) is asked for whole. A piece
  // that is not the whole file is always asked for as its range, one from
  // byte 0 that ends before the total included.
  const bool resumable = plan.total != 0 && !plan.validator.empty();
  const bool part_of_file = next != 0 || piece.begin != 0 || piece.end != plan.total;
  if (resumable && part_of_file && !download.last_try) {
    attempt->range_from = next;
    attempt->range_last = piece.end == plan.total ? kOpenEnded : piece.end - 1;
    attempt->validator = plan.validator;
    attempt->known_total = plan.total;
  } else if (piece.begin == 0 && !download.probe_done && !download.last_try && download.may_split) {
    // The first request asks for the file from byte 0 as a range, also with
    // a pinned size: a 206 with a total says the server serves ranges, and a
    // file that is never cut comes whole on this one connection.
    attempt->probe = true;
    attempt->range_from = 0;
    download.probe_done = true;
  }
  return attempt;
}

// The most requests one piece may make: the retries that brought no progress
// are bounded by kMaxDownloadRetries, and every other request brought at
// least kMinRetriedBytes, so a hostile server that answers slowly or cuts
// every connection still ends the download.
int MaxPieceRequests(const Download& download, const Piece& piece) {
  const std::uint64_t span =
      piece.end > piece.begin ? piece.end - piece.begin : download.job->max_bytes;
  const std::uint64_t progressing = span / kMinRetriedBytes + 1;
  return kMaxDownloadRetries + 1 +
         static_cast<int>(
             std::min<std::uint64_t>(progressing, std::numeric_limits<int>::max() / 2));
}

// Fetches one piece with its retries, on the calling thread. An attempt that
// brought at least kMinRetriedBytes starts the count of retries without
// progress again, which sets the next wait.
PieceEnd FetchPiece(Download& download, std::size_t piece) {
  PieceEnd result;
  int retries = 0;           // every retry of the piece: its number
  int without_progress = 0;  // retries since an attempt last brought kMinRetriedBytes
  bool interrupted_before = false;
  std::string error_text;
  for (int requests = 1;; ++requests) {
    const std::uint64_t had = download.store.Have(piece);
    std::shared_ptr<Attempt> attempt = MakeAttempt(download, piece, error_text);
    // A given-up request's file handle is closed at once (under the watch's
    // lock), so that no blocked thread keeps the file open.
    const WatchEnd end = RunWatched(
        attempt->watch, [attempt] { RunAttempt(*attempt); },
        [attempt] {
          attempt->write_to = nullptr;
          attempt->writer.reset();
        });
    // A given-up request's piece is only read now that nothing writes it.
    const std::uint64_t brought = download.store.Have(piece) - had;
    bool retry = false;
    if (end == WatchEnd::kFinished) {
      result.error_text = attempt->error_text;
      switch (attempt->end) {
        case AttemptEnd::kComplete:
          result.end = AttemptEnd::kComplete;
          return result;
        case AttemptEnd::kRefused:
        case AttemptEnd::kMismatch:
          result.end = attempt->end;
          return result;
        case AttemptEnd::kLineFailed:
          retry = interrupted_before;
          break;
        case AttemptEnd::kInterrupted:
          retry = true;
          break;
      }
    } else {
      result.error_text = UnfinishedRequestText(end, kDownloadNames, download.limits);
      if (end == WatchEnd::kTooSlow) {
        retry = brought >= kMinRetriedBytes;
      } else if (end == WatchEnd::kSendTimedOut || end == WatchEnd::kHeadTimedOut) {
        retry = interrupted_before;
      }
    }
    result.end = AttemptEnd::kRefused;
    if (brought >= kMinRetriedBytes) without_progress = 0;
    if (!retry || download.last_try || without_progress == kMaxDownloadRetries ||
        requests >= MaxPieceRequests(download, download.store.Plan(piece).piece)) {
      return result;
    }
    ++retries;
    ++without_progress;
    interrupted_before = true;
    error_text = result.error_text;
    const std::uint32_t wait_ms =
        RetryWaitMs(without_progress, download.limits.first_retry_wait_ms);
    download.store.TellRetry(retries, wait_ms);
    if (!WaitBeforeRetry(wait_ms)) {
      result.error_text =
          UnfinishedRequestText(WatchEnd::kStopped, kDownloadNames, download.limits);
      return result;
    }
  }
}

constexpr char kCannotStartThreadText[] = "Cannot start download thread";

// Runs the pieces from `first` on up to kMaxRanges threads of their own, each
// taking the next piece not yet started; the first failure's end is the
// result. A thread that cannot be started fails the download; the threads
// already started take no further piece and are joined.
PieceEnd FetchPieces(Download& download, std::size_t first) {
  const std::size_t count_of_pieces = download.store.PieceCount();
  std::mutex lock;
  std::size_t next = first;
  PieceEnd result;
  result.end = AttemptEnd::kComplete;
  const auto work = [&] {
    ShareThreadStopEvent(download.stop);
    for (;;) {
      std::size_t piece = 0;
      {
        std::lock_guard<std::mutex> held(lock);
        if (next >= count_of_pieces || result.end != AttemptEnd::kComplete) return;
        piece = next++;
      }
      PieceEnd end = FetchPiece(download, piece);
      std::lock_guard<std::mutex> held(lock);
      if (end.end != AttemptEnd::kComplete && result.end == AttemptEnd::kComplete) {
        result = std::move(end);
      }
    }
  };
  const std::size_t count =
      std::min<std::size_t>(count_of_pieces - first, static_cast<std::size_t>(kMaxRanges));
  std::vector<std::thread> threads(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (StartDownloadThread(download, threads[i], work)) continue;
    std::lock_guard<std::mutex> held(lock);
    if (result.end == AttemptEnd::kComplete) {
      result.end = AttemptEnd::kRefused;
      result.error_text = kCannotStartThreadText;
    }
    break;
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return result;
}

// The first piece on a thread of its own while the caller waits for it to
// end or to split the file; then the other ranges beside it. Whichever the
// wait saw first, a split file gets its other ranges; without a thread or an
// event for the wait, the first piece runs here and the others after it.
PieceEnd FetchSplittable(Download& download) {
  PieceEnd first;
  UniqueHandle first_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::thread first_thread;
  const bool beside = first_done && StartDownloadThread(download, first_thread, [&] {
                        ShareThreadStopEvent(download.stop);
                        first = FetchPiece(download, 0);
                        SetEvent(first_done.get());
                      });
  if (beside) {
    if (download.job->late_split_wait_ms != 0) Sleep(download.job->late_split_wait_ms);
    const HANDLE waits[] = {first_done.get(), download.split_ready.get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  } else {
    first = FetchPiece(download, 0);
  }
  PieceEnd rest;
  rest.end = AttemptEnd::kComplete;
  if (WaitForSingleObject(download.split_ready.get(), 0) == WAIT_OBJECT_0) {
    const std::size_t added = download.store.TakeSplit();
    if (added < download.store.PieceCount()) rest = FetchPieces(download, added);
  }
  if (first_thread.joinable()) first_thread.join();
  return first.end != AttemptEnd::kComplete ? first : rest;
}

PieceEnd Fetch(Download& download) {
  PartialDownload* kept = download.job->partial;
  const bool continuing =
      kept != nullptr && !kept->complete.empty() && OpenKeptOutput(download.output, *kept);
  PieceEnd end;
  if (continuing && MissingRanges(kept->complete, kept->total).empty()) {
    end.end = AttemptEnd::kComplete;
    return end;
  }
  download.store.Start(continuing ? kept : nullptr);
  if (continuing) download.probe_done = true;
  end = !continuing && download.may_split && download.split_ready ? FetchSplittable(download)
        : download.store.PieceCount() > 1                         ? FetchPieces(download, 0)
                                                                  : FetchPiece(download, 0);
  // What the file held before a plain GET: kept unless a whole answer came.
  std::optional<PartialDownload> held_before;
  if (end.end == AttemptEnd::kMismatch && !download.last_try) {
    // The server answered a range with something else: the file again from
    // byte 0, as one plain GET, once. Its bytes stay until that answer
    // comes with a body (SaveBody starts the file again then).
    download.last_try = true;
    held_before = download.store.StartPlainGet();
    end = FetchPiece(download, 0);
  }
  if (end.end == AttemptEnd::kComplete && !download.store.HoldsEveryByte()) {
    end.end = AttemptEnd::kRefused;
    end.error_text = "Download incomplete: " + std::to_string(download.store.Written()) + " of " +
                     std::to_string(download.store.Total()) + " bytes received";
  }
  if (end.end != AttemptEnd::kComplete && kept != nullptr) {
    *kept = held_before && !download.store.WholeTaken() ? *held_before : download.store.Held();
  }
  return end;
}

}  // namespace

std::uint32_t SendGetRequest(void* request, RequestWatch& watch, bool /*tls12_only*/) {
  return SendAndReceiveHead(request, watch, nullptr, 0, nullptr, 0);
}

bool DownloadHttpsFile(const DownloadJob& job, std::string& error_text) {
  Download download(job);
  download.limits = CurrentWaitLimits().download;
  download.stop = ThreadStopEvent();
  download.output.path = job.output_path;
  download.output.in_order = job.in_order;
  download.may_split = job.max_bytes >= kMinRangedFileBytes &&
                       (job.pinned_size == 0 || job.pinned_size >= kMinRangedFileBytes);
  if (job.partial != nullptr && job.keep) {
    download.keeper = std::make_shared<KeepChannel>();
    download.keeper->keep = job.keep;
  }
  if (download.may_split) download.split_ready.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));

  PieceEnd end = Fetch(download);
  // Every request has finished or been given up: nothing writes the file now,
  // and no late thread writes a record over the caller's.
  if (download.keeper) {
    std::lock_guard<std::mutex> held(download.keeper->lock);
    download.keeper->closed = true;
  }
  const bool keep =
      end.end != AttemptEnd::kComplete && job.partial != nullptr && !job.partial->complete.empty();
  const bool created = download.output.handle.valid();
  download.output.handle.reset();
  if (end.end == AttemptEnd::kComplete) return true;
  if (created && !keep) DeleteFileW(job.output_path.c_str());
  if (!end.error_text.empty()) error_text = end.error_text;
  return false;
}

}  // namespace vlm
