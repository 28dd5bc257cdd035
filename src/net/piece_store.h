// The piece store of one download: which pieces of the file exist, what each
// holds, what is known of the file (its total, the validator its bytes came
// with, where the last redirect led, whether TLS 1.2 alone is used), whether
// and where the first stream cut the rest of the file into ranges, and the
// record a kept download leaves for the next run. It is the one owner of
// these: the request threads report to it and ask it, and never decide among
// themselves who fetches what. Win32-free header.
//
// Lock rules, kept by the type: every member function takes the store's own
// lock for its span, and the lock guards the store's records only. No file or
// network call is made under it; the only outside calls under it are the
// progress and retry callbacks, which post messages. Request threads call in
// while they hold their watch's lock (request_watch.h), so the store never
// takes a watch's lock. A kept record is written outside every lock
// (KeepChannel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/download.h"

namespace vlm {

// Bytes [begin, end) of the file, of which `have` from `begin` on are
// written. A file fetched as one stream is one piece whose end is 0 until
// its total is known.
struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t have = 0;
};

// Where a kept download's records are written. A request thread writes a
// record once it has let go of its watch's lock and the store's, so that a
// slow disk never holds up a deadline; this lock only orders the records (an
// older one never replaces a newer), and once the call has returned the
// channel is closed and a late thread writes nothing. Shared by the call and
// its request threads.
struct KeepChannel {
  std::mutex lock;
  bool closed = false;
  std::uint64_t handed_on = 0;  // the serial of the last record written
  DownloadKeepFn keep;
};

// A record due to be written: serial 0 when none is due.
struct DueRecord {
  std::uint64_t serial = 0;
  PartialDownload held;
};

// Writes `due` through the channel unless it is closed or a newer record was
// written. Holds no lock of the download's.
void HandOn(KeepChannel& channel, const DueRecord& due);

// What a request must know of its piece and of the file before it asks.
struct PiecePlan {
  Piece piece;
  std::uint64_t total = 0;  // 0 while unknown
  std::string validator;
  std::wstring resume_url;  // empty: the caller's URL
  bool tls12_only = false;
  bool splittable = false;  // the piece is the whole file, which may still be cut (SplitAt)
};

class PieceStore {
 public:
  PieceStore(DownloadProgressFn progress, DownloadRetryFn retry, bool keeps_records);
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;

  // The call, before any request: one whole piece, or, continuing `kept`
  // (its total, validator and complete ranges), its missing ranges cut as a
  // new file's are.
  void Start(const PartialDownload* kept);

  std::size_t PieceCount() const;
  PiecePlan Plan(std::size_t piece) const;
  std::uint64_t Have(std::size_t piece) const;

  // Request threads. A whole answer (a 200) starts the file again from byte
  // 0 in `piece`, the whole file, with `total` (0: unknown) and `validator`.
  void TakeWholeAnswer(std::size_t piece, const std::string& validator, std::uint64_t total);
  // A first ranged answer: the file's total and validator; with
  // `splittable` its one piece may later be cut into ranges (SplitAt).
  void TakeFirstRangedAnswer(std::size_t piece, const std::string& validator, std::uint64_t total,
                             bool splittable);
  // The one stream of a splittable file: the rest beyond the bytes it has
  // written is cut into ranges (SplitIntoRanges), of which `piece` keeps the
  // first and the call adds the others (TakeSplit). Returns the piece's new
  // end, or 0 when the file is not cut (no longer splittable, or too little
  // left); a file is cut once.
  std::uint64_t SplitAt(std::size_t piece);
  // A whole body of unknown length ended with its connection: its bytes are
  // the file.
  void EndWithConnection(std::size_t piece);
  // `got` more bytes of `piece` are written: reports progress and returns the
  // record due (at most every kKeepIntervalMs), to be handed on outside the
  // locks.
  DueRecord CountWritten(std::size_t piece, std::uint64_t got);
  void SetResumeUrl(const std::wstring& url);
  void FallBackToTls12();

  // The call. Appends the ranges that SplitAt cut as pieces; returns
  // the index of the first one added (PieceCount() when none was).
  std::size_t TakeSplit();
  // A range's retry `number` is about to wait `wait_ms`: told to the retry
  // callback unless a range already told one of that number (ranges cut
  // together are one interruption).
  void TellRetry(int number, std::uint32_t wait_ms);
  // What the file holds, for the next call.
  PartialDownload Held() const;
  // Whether every byte of the file's total is held.
  bool HoldsEveryByte() const;
  // Before a plain GET of the whole file: one whole piece, nothing known.
  // Returns what was held until then.
  PartialDownload StartPlainGet();
  // Whether a whole answer came since Start or StartPlainGet.
  bool WholeTaken() const;
  std::uint64_t Written() const;
  std::uint64_t Total() const;

 private:
  PartialDownload HeldLocked() const;

  mutable std::mutex lock_;
  const DownloadProgressFn progress_;
  const DownloadRetryFn retry_;
  const bool keeps_records_;
  std::deque<Piece> pieces_;
  std::vector<ByteRange> kept_before_;  // complete when the call began
  std::uint64_t total_ = 0;             // 0 while unknown
  std::string validator_;               // of the bytes written
  std::uint64_t written_ = 0;           // all pieces' bytes
  std::wstring resume_url_;             // where the last redirect led
  bool tls12_only_ = false;       // a secure-channel failure fell back: so does every later request
  bool whole_taken_ = false;      // a whole answer started the file from byte 0
  bool splittable_ = false;       // one piece, the whole file, which SplitAt may cut
  std::vector<ByteRange> split_;  // the ranges after the first, once cut
  int retries_told_ = 0;          // the highest retry number told
  std::uint64_t kept_at_ms_ = 0;
  std::uint64_t keep_serial_ = 0;
};

}  // namespace vlm
