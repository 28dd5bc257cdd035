/*
 * Pure calculations on byte ranges and on two small text formats, with no I/O and no state between
 * calls. A partial record read back by ParsePartialRecord gives sorted, disjoint ranges;
 * MissingRanges turns them into the gaps still to fetch, and SplitIntoRanges cuts those gaps for
 * several connections. JoinRanges goes the other way and puts finished stretches into the form
 * that MissingRanges and the record need. Both parsers are built on small readers that move a
 * shared position forward and stop at the first mismatch.
 */
#include "net/download_rules.h"

#include <algorithm>
#include <limits>

namespace vlm {
namespace {

constexpr char kRecordHeader[] = "vlm-partial 1";
constexpr std::size_t kMaxValidatorChars = 256;

// Reads a plain decimal number at `at`: digits only, no overflow.
bool ReadNumber(const std::string& text, std::size_t& at, std::uint64_t& value) {
  const std::size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests before multiplying, so the value cannot wrap: 18446744073709551615 is read, while a
    // last digit of 6 makes the limit 1844674407370955160, one below the value so far, and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++at;
  }
  return at > start;
}

// Moves `at` only on a match. `at` must not lie past the end of the text, where compare would
// throw; exactly at the end it simply fails to match.
bool ReadExact(const std::string& text, std::size_t& at, const char* expected) {
  const std::string wanted(expected);
  if (text.compare(at, wanted.size(), wanted) != 0) return false;
  at += wanted.size();
  return true;
}

// One "KEY VALUE" line without its end; false past the text.
bool NextLine(const std::string& text, std::size_t& at, std::string& line) {
  if (at >= text.size()) return false;
  const std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return false;  // every line ends with \n
  line = text.substr(at, end - at);
  at = end + 1;
  return true;
}

}  // namespace

std::uint32_t RetryWaitMs(int retry, std::uint32_t first_wait_ms) {
  if (retry < 1) return 0;
  // Retry 1 waits `first_wait_ms` itself. With 1000, retry 3 waits 4000 and retry 5 waits 16000;
  // the shift stops at 4, so higher retry numbers wait no longer.
  return first_wait_ms << std::min(retry - 1, kMaxDownloadRetries - 1);
}

bool WorthSplitting(std::uint64_t missing, std::uint64_t bytes, std::uint64_t elapsed_us,
                    std::uint64_t set_up_us) {
  if (missing < 2 * kMinRangeBytes || elapsed_us < set_up_us) return false;
  // missing / (bytes / elapsed) > kSplitAfterSetUps x set-up, without the
  // division; in floating point, since the products pass 64 bits on a large
  // file and a slow line.
  return static_cast<double>(missing) * static_cast<double>(elapsed_us) >
         static_cast<double>(kSplitAfterSetUps) * static_cast<double>(set_up_us) *
             static_cast<double>(bytes);
}

bool ParseContentRange(const std::string& text, std::uint64_t& first, std::uint64_t& last,
                       std::uint64_t& total) {
  std::size_t at = 0;
  if (!ReadExact(text, at, "bytes ") || !ReadNumber(text, at, first) || !ReadExact(text, at, "-") ||
      !ReadNumber(text, at, last) || !ReadExact(text, at, "/") || !ReadNumber(text, at, total)) {
    return false;
  }
  return at == text.size() && first <= last && last < total;
}

std::vector<ByteRange> MissingRanges(const std::vector<ByteRange>& complete, std::uint64_t total) {
  std::vector<ByteRange> missing;
  // Everything below `at` is covered or already listed as missing. With [0, 100) and [300, 400)
  // complete of 500, the result is [100, 300) and [400, 500).
  std::uint64_t at = 0;
  for (const ByteRange& range : complete) {
    if (range.begin > at) missing.push_back({at, std::min(range.begin, total)});
    at = std::max(at, range.end);
    if (at >= total) break;
  }
  if (at < total) missing.push_back({at, total});
  return missing;
}

std::vector<ByteRange> SplitIntoRanges(std::vector<ByteRange> missing) {
  const auto size = [](const ByteRange& range) { return range.end - range.begin; };
  // Halving the largest each time turns a single 8 MiB range into 4+4, then 2+2+4, then four of 2
  // MiB. A list that already has kMaxRanges or more entries is only sorted.
  while (static_cast<int>(missing.size()) < kMaxRanges) {
    auto largest =
        std::max_element(missing.begin(), missing.end(),
                         [&](const ByteRange& a, const ByteRange& b) { return size(a) < size(b); });
    if (largest == missing.end() || size(*largest) < 2 * kMinRangeBytes) break;
    const std::uint64_t middle = largest->begin + size(*largest) / 2;
    // The second half is copied and the first shortened before push_back, which may reallocate the
    // vector and leave `largest` dangling.
    const ByteRange second = {middle, largest->end};
    largest->end = middle;
    missing.push_back(second);
  }
  std::sort(missing.begin(), missing.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  return missing;
}

std::vector<ByteRange> JoinRanges(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
  std::vector<ByteRange> joined;
  for (const ByteRange& range : ranges) {
    if (range.end <= range.begin) continue;
    if (!joined.empty() && range.begin <= joined.back().end) {
      // The maximum matters when a range lies inside the one before: [0, 100) followed by [20, 30)
      // must still end at 100.
      joined.back().end = std::max(joined.back().end, range.end);
    } else {
      joined.push_back(range);
    }
  }
  return joined;
}

bool IsKeepableValidator(const std::string& validator) {
  if (validator.empty() || validator.size() > kMaxValidatorChars) return false;
  // Refusing control characters keeps a line break out of the record, where it would start a new
  // line. Bytes above 0x7e fail whether char is signed or not.
  return std::all_of(validator.begin(), validator.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::string PartialRecordText(const PartialDownload& partial) {
  // Plain concatenation: a string stream would bring the library's streams
  // and locales into the executable for these few lines.
  std::string out = std::string(kRecordHeader) + "\n" + "total " + std::to_string(partial.total) +
                    "\n" + "validator " + partial.validator + "\n";
  for (const ByteRange& range : partial.complete) {
    out += "range " + std::to_string(range.begin) + " " + std::to_string(range.end) + "\n";
  }
  return out;
}

bool ParsePartialRecord(const std::string& text, PartialDownload& partial) {
  // Filled separately and moved out only at the end, so a refused record leaves `partial`
  // untouched.
  PartialDownload read;
  std::size_t at = 0;
  std::string line;
  if (!NextLine(text, at, line) || line != kRecordHeader) return false;
  std::size_t in_line = 0;
  if (!NextLine(text, at, line) || !ReadExact(line, in_line, "total ") ||
      !ReadNumber(line, in_line, read.total) || in_line != line.size() || read.total == 0) {
    return false;
  }
  in_line = 0;
  if (!NextLine(text, at, line) || !ReadExact(line, in_line, "validator ")) return false;
  read.validator = line.substr(in_line);
  if (!IsKeepableValidator(read.validator)) return false;
  std::uint64_t reached = 0;
  while (NextLine(text, at, line)) {
    ByteRange range;
    in_line = 0;
    if (!ReadExact(line, in_line, "range ") || !ReadNumber(line, in_line, range.begin) ||
        !ReadExact(line, in_line, " ") || !ReadNumber(line, in_line, range.end) ||
        in_line != line.size()) {
      return false;
    }
    // A range that merely touches the one before is refused too, as JoinRanges would have merged
    // them: after [0, 100) the next must begin at 101 or later. The first may begin at 0.
    const bool apart = read.complete.empty() || range.begin > reached;
    if (!apart || range.end <= range.begin || range.end > read.total) return false;
    reached = range.end;
    read.complete.push_back(range);
  }
  // NextLine also stops at a last line without its line end, leaving `at` short of the end, so a
  // record cut off in mid-line is refused.
  if (at != text.size()) return false;
  partial = std::move(read);
  return true;
}

}  // namespace vlm
