/*
 * Keeps the shared account of which bytes of a file have arrived, piece by piece, behind one
 * mutex. Start lays out the pieces, an accepted answer sets the total and validator, and
 * CountWritten then advances a piece and now and then returns a snapshot for HandOn to deliver. A
 * split takes two steps: SplitAt shortens the running piece and parks the rest, and TakeSplit
 * later adds the parked ranges as pieces. The progress and retry callbacks run with the lock held,
 * so they must not call back into the store.
 */
#include "net/piece_store.h"

#include <chrono>
#include <utility>

namespace vlm {
namespace {

// A steady clock, so that a change of the system time neither delays nor hurries the next record.
std::uint64_t SteadyMilliseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void HandOn(KeepChannel& channel, const DueRecord& due) {
  if (due.serial == 0) return;
  std::lock_guard<std::mutex> held(channel.lock);
  // Snapshots are taken under the store's lock but delivered after it is released, so threads can
  // arrive out of order: once serial 8 is handed on, a late 7 is dropped rather than replacing
  // newer knowledge. `keep` runs under the channel's lock, so calls never overlap.
  if (channel.closed || due.serial <= channel.handed_on) return;
  channel.handed_on = due.serial;
  channel.keep(due.held);
}

PieceStore::PieceStore(DownloadProgressFn progress, DownloadRetryFn retry, bool keeps_records)
    : progress_(std::move(progress)), retry_(std::move(retry)), keeps_records_(keeps_records) {}

void PieceStore::Start(const PartialDownload* kept) {
  std::lock_guard<std::mutex> held(lock_);
  pieces_.clear();
  if (kept == nullptr || kept->complete.empty()) {
    pieces_.push_back(Piece{});
    return;
  }
  total_ = kept->total;
  validator_ = kept->validator;
  kept_before_ = kept->complete;
  // Kept bytes count as written, so progress starts where the earlier try ended. With [0, 1 MiB)
  // kept of 5 MiB, the count starts at 1 MiB and four pieces of 1 MiB follow.
  for (const ByteRange& range : kept->complete) written_ += range.end - range.begin;
  for (const ByteRange& range : SplitIntoRanges(MissingRanges(kept->complete, total_))) {
    pieces_.push_back({range.begin, range.end, 0});
  }
  if (progress_) progress_(written_, total_);
}

std::size_t PieceStore::PieceCount() const {
  std::lock_guard<std::mutex> held(lock_);
  return pieces_.size();
}

PiecePlan PieceStore::Plan(std::size_t piece) const {
  // One lock for all fields, so the plan cannot mix the total of one answer with the validator of
  // another.
  std::lock_guard<std::mutex> held(lock_);
  PiecePlan plan;
  plan.piece = pieces_[piece];
  plan.total = total_;
  plan.validator = validator_;
  plan.resume_url = resume_url_;
  plan.tls12_only = tls12_only_;
  plan.splittable = splittable_ && pieces_.size() == 1;
  return plan;
}

std::uint64_t PieceStore::Have(std::size_t piece) const {
  std::lock_guard<std::mutex> held(lock_);
  return pieces_[piece].have;
}

void PieceStore::TakeWholeAnswer(std::size_t piece, const std::string& validator,
                                 std::uint64_t total) {
  std::lock_guard<std::mutex> held(lock_);
  Piece& whole = pieces_[piece];
  // A whole answer starts again at byte 0, so the piece's earlier bytes leave the overall count
  // first; clearing `have` before this would count them twice.
  written_ -= whole.have;
  whole.have = 0;
  whole.end = total;
  total_ = total;
  validator_ = validator;
  whole_taken_ = true;
  splittable_ = false;
}

void PieceStore::TakeFirstRangedAnswer(std::size_t piece, const std::string& validator,
                                       std::uint64_t total, bool splittable) {
  std::lock_guard<std::mutex> held(lock_);
  validator_ = validator;
  total_ = total;
  pieces_[piece].end = total;
  splittable_ = splittable && pieces_.size() == 1;
}

std::uint64_t PieceStore::SplitAt(std::size_t piece) {
  std::lock_guard<std::mutex> held(lock_);
  // The first byte not yet counted. At 2 MiB of 10 MiB the rest becomes four ranges of 2 MiB: this
  // piece now ends at 4 MiB and three ranges are parked. A result of 0 means no cut, which no real
  // cut can return.
  const std::uint64_t at = pieces_[piece].begin + pieces_[piece].have;
  if (!splittable_ || pieces_.size() != 1 || at >= total_) return 0;
  std::vector<ByteRange> ranges = SplitIntoRanges({{at, total_}});
  if (ranges.size() < 2) return 0;
  splittable_ = false;
  pieces_[piece].end = ranges.front().end;
  split_.assign(ranges.begin() + 1, ranges.end());
  return pieces_[piece].end;
}

void PieceStore::EndWithConnection(std::size_t piece) {
  std::lock_guard<std::mutex> held(lock_);
  // Takes the count of bytes as the end offset, which holds only for a piece that begins at byte
  // 0.
  pieces_[piece].end = pieces_[piece].have;
  total_ = pieces_[piece].have;
}

// Call it only once the bytes are in the file, since a due record lists them as complete. The
// first call yields a record at once, later ones after kKeepIntervalMs; otherwise the serial is
// left for HandOn to ignore.
DueRecord PieceStore::CountWritten(std::size_t piece, std::uint64_t got) {
  std::lock_guard<std::mutex> held(lock_);
  pieces_[piece].have += got;
  written_ += got;
  if (progress_) progress_(written_, total_);
  DueRecord due;
  if (keeps_records_) {
    const std::uint64_t now = SteadyMilliseconds();
    if (keep_serial_ == 0 || now - kept_at_ms_ >= kKeepIntervalMs) {
      kept_at_ms_ = now;
      due.serial = ++keep_serial_;
      due.held = HeldLocked();
    }
  }
  return due;
}

void PieceStore::SetResumeUrl(const std::wstring& url) {
  std::lock_guard<std::mutex> held(lock_);
  resume_url_ = url;
}

void PieceStore::FallBackToTls12() {
  std::lock_guard<std::mutex> held(lock_);
  tls12_only_ = true;
}

std::size_t PieceStore::TakeSplit() {
  std::lock_guard<std::mutex> held(lock_);
  // Index of the first piece added; with nothing parked it equals the piece count.
  const std::size_t first = pieces_.size();
  for (const ByteRange& range : split_) pieces_.push_back({range.begin, range.end, 0});
  split_.clear();
  return first;
}

void PieceStore::TellRetry(int number, std::uint32_t wait_ms) {
  std::lock_guard<std::mutex> held(lock_);
  // Pieces retry independently, so each retry number is told once: a second piece reaching retry 1
  // stays silent.
  if (!retry_ || number <= retries_told_) return;
  retries_told_ = number;
  const bool resumable = total_ != 0 && !validator_.empty();
  retry_(resumable ? written_ : 0, total_, number, wait_ms);
}

PartialDownload PieceStore::Held() const {
  std::lock_guard<std::mutex> held(lock_);
  return HeldLocked();
}

// The caller must hold `lock_`; locking again here would deadlock. Without a total and a keepable
// validator the ranges stay empty, as the bytes could not be matched to the file later.
PartialDownload PieceStore::HeldLocked() const {
  PartialDownload held;
  held.total = total_;
  held.validator = validator_;
  if (total_ == 0 || !IsKeepableValidator(validator_)) return held;
  std::vector<ByteRange> complete = kept_before_;
  for (const Piece& piece : pieces_) {
    if (piece.have != 0) complete.push_back({piece.begin, piece.begin + piece.have});
  }
  held.complete = JoinRanges(std::move(complete));
  return held;
}

bool PieceStore::HoldsEveryByte() const {
  std::lock_guard<std::mutex> held(lock_);
  // A total of 0 never counts as complete. Unlike HeldLocked, this ignores the validator, so a
  // file whose server sent none can still be found whole.
  if (total_ == 0) return false;
  std::vector<ByteRange> complete = kept_before_;
  for (const Piece& piece : pieces_) {
    if (piece.have != 0) complete.push_back({piece.begin, piece.begin + piece.have});
  }
  return MissingRanges(JoinRanges(std::move(complete)), total_).empty();
}

PartialDownload PieceStore::StartPlainGet() {
  std::lock_guard<std::mutex> held(lock_);
  // Taken before the reset, which wipes what it reports. The record serial is not reset, because
  // HandOn would drop new records with lower numbers.
  PartialDownload before = HeldLocked();
  pieces_.clear();
  pieces_.push_back(Piece{});
  kept_before_.clear();
  written_ = 0;
  total_ = 0;
  validator_.clear();
  whole_taken_ = false;
  splittable_ = false;
  split_.clear();
  return before;
}

bool PieceStore::WholeTaken() const {
  std::lock_guard<std::mutex> held(lock_);
  return whole_taken_;
}

std::uint64_t PieceStore::Written() const {
  std::lock_guard<std::mutex> held(lock_);
  return written_;
}

std::uint64_t PieceStore::Total() const {
  std::lock_guard<std::mutex> held(lock_);
  return total_;
}

}  // namespace vlm
