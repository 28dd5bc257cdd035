#include "net/download.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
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
  HANDLE stop = nullptr;                // the run's stop
  bool last_try = false;                // a plain GET after a ranged answer that did not fit
  bool probe_done = false;              // the first "bytes=0-" has been asked
  int requests_started = 0;             // for DownloadJob::thread_starts_allowed
};

struct PieceEnd {
  AttemptEnd end = AttemptEnd::kRefused;
  std::string error_text;
};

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

// One piece's requests as the calling thread runs them beside the other
// pieces': the request in flight (none while the piece waits for a retry),
// and the counts of its requests and retries.
struct PieceRun {
  std::size_t piece = 0;
  std::shared_ptr<Attempt> attempt;  // the request in flight, else null
  WatchLook look;
  std::uint64_t look_at_ms = 0;  // the next look at the request, or the retry's time
  std::uint64_t had = 0;         // the piece's bytes when the request started
  int requests = 0;
  int retries = 0;           // every retry of the piece: its number
  int without_progress = 0;  // retries since an attempt last brought kMinRetriedBytes
  bool interrupted_before = false;
  std::string error_text;  // the last request's, told to the next one
  bool done = false;
  PieceEnd end;
};

// Judges how a piece's request ended: the piece is done, or its retry is due
// after RetryWaitMs. An attempt that brought at least kMinRetriedBytes starts
// the count of retries without progress again, which sets the next wait.
void JudgeRequest(Download& download, PieceRun& run, WatchEnd end) {
  const std::shared_ptr<Attempt> attempt = std::move(run.attempt);
  // A given-up request's piece is only read now that nothing writes it.
  const std::uint64_t brought = download.store.Have(run.piece) - run.had;
  PieceEnd& result = run.end;
  bool retry = false;
  run.done = true;
  if (end == WatchEnd::kFinished) {
    result.error_text = attempt->error_text;
    switch (attempt->end) {
      case AttemptEnd::kComplete:
      case AttemptEnd::kRefused:
      case AttemptEnd::kMismatch:
        result.end = attempt->end;
        return;
      case AttemptEnd::kLineFailed:
        retry = run.interrupted_before;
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
      retry = run.interrupted_before;
    }
  }
  result.end = AttemptEnd::kRefused;
  if (brought >= kMinRetriedBytes) run.without_progress = 0;
  if (!retry || download.last_try || run.without_progress == kMaxDownloadRetries ||
      run.requests >= MaxPieceRequests(download, download.store.Plan(run.piece).piece)) {
    return;
  }
  run.done = false;
  ++run.retries;
  ++run.without_progress;
  run.interrupted_before = true;
  run.error_text = result.error_text;
  const std::uint32_t wait_ms =
      RetryWaitMs(run.without_progress, download.limits.first_retry_wait_ms);
  download.store.TellRetry(run.retries, wait_ms);
  run.look_at_ms = AwakeMilliseconds() + wait_ms;
}

// A given-up request's file handle is closed at once (under the watch's
// lock), so that no blocked thread keeps the file open.
std::function<void()> DropWriter(const std::shared_ptr<Attempt>& attempt) {
  return [attempt] {
    attempt->write_to = nullptr;
    attempt->writer.reset();
  };
}

// Starts the piece's next request on a request thread; one that cannot be
// started ends the piece.
void StartRequest(Download& download, PieceRun& run) {
  ++run.requests;
  run.had = download.store.Have(run.piece);
  run.look = WatchLook();
  std::shared_ptr<Attempt> attempt = MakeAttempt(download, run.piece, run.error_text);
  run.attempt = attempt;
  const int allowed = download.job->thread_starts_allowed;
  WatchEnd started = WatchEnd::kNotStarted;
  if (allowed < 0 || download.requests_started < allowed) {
    started = StartWatched(attempt->watch, [attempt] { RunAttempt(*attempt); });
  }
  if (started == WatchEnd::kFinished) {
    ++download.requests_started;
    run.look_at_ms = 0;  // looked at before any wait
  } else {
    JudgeRequest(download, run, started);
  }
}

// Runs the pieces from `first` on, at most kMaxRanges at once, each with its
// retries; the calling thread watches every request (each on a request thread
// of its own) and waits out the retries, so a range costs no thread beyond
// its request's. Once a piece has failed no further piece starts, and the
// result is the first failure. With `splittable` piece 0 runs alone until the
// first stream cuts the file into ranges (`split_ready`), which adds the
// other ranges whatever piece 0 does then, and piece 0's failure comes first.
PieceEnd RunPieces(Download& download, std::size_t first, bool splittable) {
  const HANDLE stop = download.stop;
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  std::vector<PieceRun> runs;
  std::size_t next = first;
  std::size_t last = splittable ? first + 1 : download.store.PieceCount();
  bool split_taken = !splittable;
  std::optional<PieceEnd> failure;  // of a piece other than a splittable piece 0
  for (;;) {
    if (!split_taken && WaitForSingleObject(download.split_ready.get(), 0) == WAIT_OBJECT_0) {
      split_taken = true;
      next = download.store.TakeSplit();
      last = download.store.PieceCount();
    }
    std::size_t running = 0;
    for (const PieceRun& run : runs) running += run.done ? 0 : 1;
    while (next < last && !failure && running < static_cast<std::size_t>(kMaxRanges)) {
      runs.emplace_back();
      runs.back().piece = next++;
      StartRequest(download, runs.back());
      ++running;
      if (splittable && runs.size() == 1 && download.job->late_split_wait_ms != 0) {
        Sleep(download.job->late_split_wait_ms);
      }
    }
    const bool stopped = stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0;
    std::vector<HANDLE> waits;
    std::uint64_t wake_at = kNever;
    for (PieceRun& run : runs) {
      if (run.done) continue;
      // A retry that is due, or any once the run is stopped (a stopped run
      // starts no request: the piece ends).
      if (!run.attempt && (stopped || AwakeMilliseconds() >= run.look_at_ms)) {
        StartRequest(download, run);
      }
      if (run.attempt) {
        WatchEnd end = WatchEnd::kFinished;
        bool ended = true;
        if (stopped) {
          end = StopRequest(*run.attempt->watch, DropWriter(run.attempt));
        } else {
          ended = LookAtRequest(*run.attempt->watch, run.look, DropWriter(run.attempt), end,
                                run.look_at_ms);
        }
        if (ended) {
          JudgeRequest(download, run, end);
        } else {
          waits.push_back(run.attempt->watch->changed.get());
        }
      }
      if (!run.done) wake_at = std::min(wake_at, run.look_at_ms);
    }
    for (const PieceRun& run : runs) {
      if (!failure && run.done && run.end.end != AttemptEnd::kComplete &&
          !(splittable && run.piece == first)) {
        failure = run.end;
      }
    }
    if (wake_at == kNever) {
      // Nothing runs: the end, unless a split came after piece 0's last look.
      if (split_taken || WaitForSingleObject(download.split_ready.get(), 0) != WAIT_OBJECT_0) {
        break;
      }
      continue;
    }
    if (!split_taken) waits.push_back(download.split_ready.get());
    if (stop != nullptr) waits.push_back(stop);
    const std::uint64_t now = AwakeMilliseconds();
    const DWORD wait_ms = static_cast<DWORD>(
        wake_at > now ? std::min<std::uint64_t>(wake_at - now, INFINITE - 1) : 0);
    if (waits.empty()) {
      Sleep(wait_ms);  // only retries wait, and nothing can stop them
    } else {
      WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, wait_ms);
    }
  }
  if (splittable && runs.front().end.end != AttemptEnd::kComplete) return runs.front().end;
  if (failure) return *failure;
  PieceEnd complete;
  complete.end = AttemptEnd::kComplete;
  return complete;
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
  end = RunPieces(download, 0, !continuing && download.may_split && download.split_ready);
  // What the file held before a plain GET: kept unless a whole answer came.
  std::optional<PartialDownload> held_before;
  if (end.end == AttemptEnd::kMismatch && !download.last_try) {
    // The server answered a range with something else: the file again from
    // byte 0, as one plain GET, once. Its bytes stay until that answer
    // comes with a body (SaveBody starts the file again then).
    download.last_try = true;
    held_before = download.store.StartPlainGet();
    end = RunPieces(download, 0, false);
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
