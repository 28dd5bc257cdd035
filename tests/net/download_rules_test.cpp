/*
 * Checks the rules for fetching a file in ranges and resuming it: reading a Content-Range header,
 * finding and cutting the gaps, judging whether cutting pays, merging ranges, spacing retries, and
 * keeping a record of what is complete. Each test passes literal values straight to the functions
 * and shares no state with the others, so they can run in any order. Ranges are half-open, with
 * end one past the last byte.
 */
#include "net/download_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm {

// Found by argument-dependent lookup from the comparisons of vectors below.
bool operator==(const ByteRange& a, const ByteRange& b) {
  return a.begin == b.begin && a.end == b.end;
}

namespace {

TEST(ParseContentRange, OnlyTheOneExactForm) {
  // The header's last byte is inclusive, unlike ByteRange::end: "100-199" is 100 bytes, the same
  // as {100, 200}.
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
  ASSERT_TRUE(ParseContentRange("bytes 100-199/1000", first, last, total));
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(last, 199u);
  EXPECT_EQ(total, 1000u);
  ASSERT_TRUE(ParseContentRange("bytes 0-0/1", first, last, total));
  // The last byte must be below the total, so 1000 of 1000 is refused while 0 of 1 passes above.
  // The twenty-digit total does not fit in 64 bits and must fail instead of wrapping round. The
  // values left in the outputs after a refusal are not checked.
  for (const char* refused :
       {"", "bytes 100-199/*", "bytes */1000", "bytes 100-199", "bytes=100-199/1000",
        "Bytes 100-199/1000", "bytes  100-199/1000", "bytes 100-199/1000 ", "bytes +1-2/3",
        "bytes 200-100/1000", "bytes 100-1000/1000", "bytes 1-2/3,4-5/6",
        "bytes 0-1/99999999999999999999", "bytes 0x1-2/3"}) {
    EXPECT_FALSE(ParseContentRange(refused, first, last, total)) << refused;
  }
}

TEST(MissingRanges, TheGapsBetweenCompleteRanges) {
  EXPECT_EQ(MissingRanges({}, 100), (std::vector<ByteRange>{{0, 100}}));
  EXPECT_EQ(MissingRanges({{0, 40}}, 100), (std::vector<ByteRange>{{40, 100}}));
  // A gap can lie before the first range and between two, but a range that ends at the total
  // leaves no empty gap behind it.
  EXPECT_EQ(MissingRanges({{10, 20}, {50, 100}}, 100), (std::vector<ByteRange>{{0, 10}, {20, 50}}));
  EXPECT_TRUE(MissingRanges({{0, 100}}, 100).empty());
}

// The expected ranges are those that halving the largest one gives, the first among equals. In the
// case with two gaps, 1 to 3 MiB is cut at 2 MiB, then its first half at 1.5 MiB; with the
// 100-byte gap that makes four.
TEST(SplitIntoRanges, UpToFourOfAtLeastHalfAMebibyte) {
  constexpr std::uint64_t kMib = 1048576;
  // 4 MiB: four quarters.
  EXPECT_EQ(SplitIntoRanges({{0, 4 * kMib}}),
            (std::vector<ByteRange>{
                {0, kMib}, {kMib, 2 * kMib}, {2 * kMib, 3 * kMib}, {3 * kMib, 4 * kMib}}));
  // 1.5 MiB: two halves of 768 KiB; a third cut would go below 512 KiB.
  EXPECT_EQ(SplitIntoRanges({{0, 3 * kMib / 2}}),
            (std::vector<ByteRange>{{0, 3 * kMib / 4}, {3 * kMib / 4, 3 * kMib / 2}}));
  // Below 1 MiB nothing is cut.
  EXPECT_EQ(SplitIntoRanges({{0, kMib - 1}}), (std::vector<ByteRange>{{0, kMib - 1}}));
  // Gaps of a kept file: the largest is cut first, the order stays the file's.
  EXPECT_EQ(SplitIntoRanges({{0, 100}, {kMib, 3 * kMib}}),
            (std::vector<ByteRange>{
                {0, 100}, {kMib, 3 * kMib / 2}, {3 * kMib / 2, 2 * kMib}, {2 * kMib, 3 * kMib}}));
  // The limit of four only stops further cuts. Five separate gaps stay five, since joining them
  // would fetch bytes that are already there.
  EXPECT_EQ(SplitIntoRanges({{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}}).size(), 5u);
}

TEST(WorthSplitting, OnlyARestThatOneStreamEndsInMoreThanAFewSetUps) {
  constexpr std::uint64_t kMib = 1048576;
  constexpr std::uint64_t kSetUp = 100000;  // 100 ms
  struct Case {
    const char* name;
    std::uint64_t missing, bytes, elapsed_us;
    bool split;
  };
  // The time left is missing * elapsed_us / bytes, and it must exceed three set-ups. One byte over
  // 3 MiB gives barely more than 300000 us, which a division rounded down would hide. With zero
  // bytes there is no rate to divide by, yet a full set-up time without data counts as slow.
  const Case cases[] = {
      // 1 MiB/s: 3.5 MiB more is 3.5 s, far above three set-ups.
      {"slow line after one set-up", 7 * kMib / 2, kMib / 10, kSetUp, true},
      {"slow line before one set-up", 7 * kMib / 2, kMib / 20, kSetUp / 2, false},
      // 10 MiB in 100 ms: 3.5 MiB more is 35 ms.
      {"fast line", 7 * kMib / 2, 10 * kMib, kSetUp, false},
      // 3 MiB more at 10 MiB/s: 300 ms, exactly three set-ups, is not above them.
      {"at the threshold", 3 * kMib, kMib, kSetUp, false},
      {"just above it", 3 * kMib + 1, kMib, kSetUp, true},
      {"too little left to cut", 2 * kMinRangeBytes - 1, 1, kSetUp, false},
      {"nothing since the head", 7 * kMib / 2, 0, kSetUp, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WorthSplitting(c.missing, c.bytes, c.elapsed_us, kSetUp), c.split) << c.name;
  }
}

TEST(JoinRanges, SortsAndJoinsTouchingRanges) {
  // Sorted, the input is 0-10, 10-20, 30-30, 50-60, 55-70: the first two touch, the last two
  // overlap, and the empty one vanishes. The record tests below refuse ranges that are empty,
  // touching or out of order.
  EXPECT_EQ(JoinRanges({{50, 60}, {0, 10}, {10, 20}, {55, 70}, {30, 30}}),
            (std::vector<ByteRange>{{0, 20}, {50, 70}}));
}

TEST(RetryWaitMs, DoublesFromTheFirstWait) {
  std::vector<std::uint32_t> waits;
  for (int retry = 1; retry <= kMaxDownloadRetries; ++retry) {
    waits.push_back(RetryWaitMs(retry, 1000));
  }
  // Retries count from 1, so the wait is 1000 << (retry - 1). The five values also fix
  // kMaxDownloadRetries at 5; changing that constant means changing this list.
  EXPECT_EQ(waits, (std::vector<std::uint32_t>{1000, 2000, 4000, 8000, 16000}));
}

TEST(PartialRecord, WhatIsWrittenIsReadBack) {
  PartialDownload partial;
  partial.total = 3879424;
  partial.validator = "\"5f3a-0c\"";
  partial.complete = {{0, 1000}, {2000, 3879424}};
  PartialDownload read;
  ASSERT_TRUE(ParsePartialRecord(PartialRecordText(partial), read));
  EXPECT_EQ(read.total, partial.total);
  EXPECT_EQ(read.validator, partial.validator);
  EXPECT_EQ(read.complete, partial.complete);

  // This validator has spaces and no quotes, so it must be read up to the line end, not to the
  // next space. Reusing read also shows that parsing clears the ranges left from the first record.
  partial.validator = "Wed, 16 Dec 2026 10:00:00 GMT";
  partial.complete.clear();
  ASSERT_TRUE(ParsePartialRecord(PartialRecordText(partial), read));
  EXPECT_EQ(read.validator, partial.validator);
  EXPECT_TRUE(read.complete.empty());
}

TEST(PartialRecord, AnythingElseIsNoRecord) {
  // Texts built on head differ from each other only in the line added, so that line is what must
  // be refused. A range may end at the total, as in the round trip above, but 1001 is one past it.
  const std::string head = "vlm-partial 1\ntotal 1000\nvalidator \"v\"\n";
  // Each element is a std::string, because the loop cannot deduce a list type from literals mixed
  // with strings.
  for (const std::string& text : {
           std::string(),
           std::string("vlm-partial 2\ntotal 1000\nvalidator \"v\"\n"),
           std::string("vlm-partial 1\ntotal 0\nvalidator \"v\"\n"),
           std::string("vlm-partial 1\ntotal -1\nvalidator \"v\"\n"),
           std::string("vlm-partial 1\ntotal 1000\nvalidator \n"),
           std::string("vlm-partial 1\ntotal 1000\nvalidator \"v\""),
           std::string("vlm-partial 1\ntotal 1000\nvalidator \"v\xe9\"\n"),
           std::string("vlm-partial 1\ntotal 1000\nvalidator ") + std::string(257, 'v') + "\n",
           head + "range 0 1001\n",             // past the total
           head + "range 10 10\n",              // empty
           head + "range 20 10\n",              // backwards
           head + "range 0 10\nrange 5 20\n",   // overlapping
           head + "range 0 10\nrange 10 20\n",  // touching: never written so
           head + "range 20 30\nrange 0 10\n",  // out of order
           head + "range 0 10",                 // no line end
           head + "range 0 10 \n",
           head + "range 0\n",
           head + "extra 1\n",
           head + "range 0 10\r\n",
       }) {
    PartialDownload read;
    EXPECT_FALSE(ParsePartialRecord(text, read)) << text;
  }
}

TEST(IsKeepableValidator, PrintableAsciiUpTo256) {
  EXPECT_TRUE(IsKeepableValidator("\"abc\""));
  EXPECT_TRUE(IsKeepableValidator(std::string(256, 'x')));
  // The record test above refuses a validator of the same length, so both checks have to keep the
  // same limit.
  EXPECT_FALSE(IsKeepableValidator(std::string(257, 'x')));
  EXPECT_FALSE(IsKeepableValidator(""));
  EXPECT_FALSE(IsKeepableValidator("a\nb"));
  EXPECT_FALSE(IsKeepableValidator("a\tb"));
}

}  // namespace
}  // namespace vlm
