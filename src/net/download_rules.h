// The rules of a download that continues where an earlier try ended: which
// answer to a range request is accepted, how a file is cut into ranges, how
// long a retry waits, and the record kept beside a partial file. Win32-free
// header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm {

// Retries of one piece of a file after its body was interrupted, and the wait
// before each (doubling from `first_wait_ms`: 1, 2, 4, 8 and 16 s as built).
inline constexpr int kMaxDownloadRetries = 5;
std::uint32_t RetryWaitMs(int retry, std::uint32_t first_wait_ms);

// An attempt that the low-speed floor ended with fewer bytes than this gets
// no retry: the line is hopeless, and a retry would only hold the user longer.
inline constexpr std::uint64_t kMinRetriedBytes = 262144;

// Files at least this large are fetched as several ranges at once, up to
// kMaxRanges of at least kMinRangeBytes each.
inline constexpr std::uint64_t kMinRangedFileBytes = 2097152;
inline constexpr std::uint64_t kMinRangeBytes = 524288;
inline constexpr int kMaxRanges = 4;

// A file that comes as one stream is cut into ranges only once that
// stream's expected remaining time exceeds this many connection set-ups:
// every further range pays one set-up (connection, TLS, its request and
// head) before its first byte, so a rest that one stream ends within a few
// set-ups gains nothing from more connections, and the margin keeps the
// estimate's noise on a fast line from splitting it.
inline constexpr std::uint64_t kSplitAfterSetUps = 3;

// Whether one stream, with `missing` bytes of the file still to come, is
// worth cutting into ranges now: `bytes` came in the `elapsed_us` since its
// head, and its own request took `set_up_us` from its start to its head. The
// stream is watched for one set-up first: the first reads after the head
// come from bytes that arrived with it, and a pause of a few milliseconds
// among a few KiB would stand for the whole file. False when the missing
// bytes are too few to cut (SplitIntoRanges).
bool WorthSplitting(std::uint64_t missing, std::uint64_t bytes, std::uint64_t elapsed_us,
                    std::uint64_t set_up_us);

// Bytes [begin, end) of a file.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// A Content-Range value of the one form accepted, "bytes FIRST-LAST/TOTAL"
// (plain decimal numbers, FIRST <= LAST < TOTAL). False for anything else.
bool ParseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                       std::uint64_t& total);

// The ranges of [0, total) that `complete` (sorted, disjoint) leaves out.
std::vector<ByteRange> MissingRanges(const std::vector<ByteRange>& complete, std::uint64_t total);

// `missing` cut into at most kMaxRanges ranges of at least kMinRangeBytes
// (a smaller missing range stays whole), the largest cut first, in file order.
std::vector<ByteRange> SplitIntoRanges(std::vector<ByteRange> missing);

// `ranges` sorted, with touching and overlapping ones joined.
std::vector<ByteRange> JoinRanges(std::vector<ByteRange> ranges);

// What is known of a partial file: its total size, the validator its bytes
// came with (a strong ETag, or a Last-Modified date, as the server sent it)
// and the ranges that are complete (sorted, disjoint, within the total).
struct PartialDownload {
  std::uint64_t total = 0;
  std::string validator;
  std::vector<ByteRange> complete;
};

// A validator fit to be kept and sent back: 1 to 256 printable ASCII
// characters (spaces allowed), so the record stays one line each.
bool IsKeepableValidator(const std::string& validator);

// The record kept beside a partial file, and its reading. The reading
// accepts only what the writing makes: the header line, a non-zero total, a
// keepable validator, and ranges that are non-empty, in order, apart and
// within the total; anything else is no record.
std::string PartialRecordText(const PartialDownload& partial);
bool ParsePartialRecord(const std::string& text, PartialDownload& partial);

}  // namespace vlm
