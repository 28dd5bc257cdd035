#include "install/download_progress_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vlm {
namespace {

constexpr std::uint64_t kMib = 1048576;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DownloadProgressPosition, Table) {
  struct Case {
    int from, to;
    std::uint64_t received, total;
    int position;
  };
  const Case cases[] = {
      {25, 40, 0, 100, 25},
      {25, 40, 50, 100, 32},  // 7.5 steps, rounded down
      {25, 40, 99, 100, 39},
      {25, 40, 100, 100, 39},  // complete: still short of the next stage
      {25, 40, 150, 100, 39},  // more than announced
      {70, 78, 1, 8, 71},
      {70, 78, 7, 8, 77},
      {70, 78, 5 * kMib, 0, 70},  // length unknown
      {70, 71, 1, 2, 70},         // no room between the two
      {70, 70, 1, 2, 70},
      {25, 40, kMax - 1, kMax, 39},  // no overflow near the limits
      {25, 40, kMax / 2, kMax, 32},
      {0, 100, kMax / 100 * 2, kMax, 1},
      {25, 40, 268435455, 268435456, 39},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to) + " " +
                 std::to_string(c.received) + "/" + std::to_string(c.total));
    EXPECT_EQ(DownloadProgressPosition(c.from, c.to, c.received, c.total), c.position);
  }
}

TEST(DownloadProgressPosition, NeverGoesBackwardsAndNeverReachesTheNextStage) {
  const std::uint64_t total = 3 * kMib + 12345;
  int last = 25;
  for (std::uint64_t received = 0; received <= total; received += 4099) {
    const int position = DownloadProgressPosition(25, 40, received, total);
    EXPECT_GE(position, last);
    EXPECT_LT(position, 40);
    last = position;
  }
  EXPECT_EQ(last, 39);
}

TEST(DownloadSizeText, MibWithOneDecimalRoundedDown) {
  EXPECT_EQ(MibText(0), "0.0");
  EXPECT_EQ(MibText(kMib / 10 - 1), "0.0");
  EXPECT_EQ(MibText(kMib / 10 + 1), "0.1");
  EXPECT_EQ(MibText(kMib - 1), "0.9");
  EXPECT_EQ(MibText(kMib), "1.0");
  EXPECT_EQ(MibText(3 * kMib + kMib / 2), "3.5");
  EXPECT_EQ(MibText(256 * kMib), "256.0");
  EXPECT_EQ(MibText(kMax), "17592186044415.9");
  EXPECT_EQ(DownloadSizeText(kMib / 2, 20 * kMib), "0.5 / 20.0 MiB");
  EXPECT_EQ(DownloadSizeText(20 * kMib - 1, 20 * kMib), "19.9 / 20.0 MiB");
  EXPECT_EQ(DownloadSizeText(7 * kMib, 0), "7.0 MiB");
}

TEST(DownloadSizeText, BelowOneMibInKib) {
  EXPECT_EQ(DownloadSizeText(1024, 2048), "1.0 / 2.0 KiB");  // a 2 KiB archive
  EXPECT_EQ(DownloadSizeText(0, 2000), "0.0 / 1.9 KiB");
  EXPECT_EQ(DownloadSizeText(1023, 1023), "0.9 / 0.9 KiB");
  EXPECT_EQ(DownloadSizeText(kMib - 1, kMib - 1), "1023.9 / 1023.9 KiB");
  EXPECT_EQ(DownloadSizeText(kMib / 2, kMib), "0.5 / 1.0 MiB");  // the total decides
  EXPECT_EQ(DownloadSizeText(1536, 0), "1.5 KiB");
  EXPECT_EQ(DownloadSizeText(kMib, 0), "1.0 MiB");
}

TEST(DownloadStatusText, BytesSpeedAndTimeLeft) {
  EXPECT_EQ(SpeedText(96 * std::uint64_t{1024}), "96 KiB/s");
  EXPECT_EQ(SpeedText(1023), "0 KiB/s");
  EXPECT_EQ(SpeedText(kMib), "1.0 MiB/s");
  EXPECT_EQ(SpeedText(kMib + kMib / 4), "1.2 MiB/s");  // rounded down
  EXPECT_EQ(TimeLeftText(0), "剩余约 0 秒");
  EXPECT_EQ(TimeLeftText(59), "剩余约 59 秒");
  EXPECT_EQ(TimeLeftText(60), "剩余约 1 分钟");
  EXPECT_EQ(TimeLeftText(61), "剩余约 2 分钟");  // rounded up
  // No speed yet: the bytes alone.
  EXPECT_EQ(DownloadStatusText(kMib, 4 * kMib, 0), "1.0 / 4.0 MiB");
  // The time left is rounded up to the next second.
  EXPECT_EQ(DownloadStatusText(kMib, 4 * kMib, kMib), "1.0 / 4.0 MiB，1.0 MiB/s，剩余约 3 秒");
  EXPECT_EQ(DownloadStatusText(kMib, 4 * kMib, kMib - 1), "1.0 / 4.0 MiB，1023 KiB/s，剩余约 4 秒");
  // Nothing left, or no total: no time left.
  EXPECT_EQ(DownloadStatusText(4 * kMib, 4 * kMib, kMib), "4.0 / 4.0 MiB，1.0 MiB/s");
  EXPECT_EQ(DownloadStatusText(kMib, 0, 2 * kMib), "1.0 MiB，2.0 MiB/s");
  EXPECT_EQ(RetryingStatusText(kMib, 4 * kMib), "1.0 / 4.0 MiB，正在重试…");
}

TEST(NextDownloadProgress, AtMostTwiceASecondAndOnlyWhenTheViewChanges) {
  DownloadProgressState state = StartDownloadProgress(70, 78);
  int position = -1;
  std::string text;
  const std::uint64_t total = 8 * kMib;

  // The first piece of the body starts the interval; within it nothing shows.
  EXPECT_FALSE(NextDownloadProgress(state, 1000, kMib, total, position, text));
  EXPECT_FALSE(NextDownloadProgress(state, 1499, 2 * kMib, total, position, text));
  EXPECT_EQ(position, -1);

  // 1 MiB in half a second.
  ASSERT_TRUE(NextDownloadProgress(state, 1500, 2 * kMib, total, position, text));
  EXPECT_EQ(position, 72);
  EXPECT_EQ(text, "2.0 / 8.0 MiB，2.0 MiB/s，剩余约 3 秒");

  // The interval starts again from the update just shown.
  EXPECT_FALSE(NextDownloadProgress(state, 1999, 3 * kMib, total, position, text));
  // Another 1 MiB in a second: the speed is the mean of the two.
  ASSERT_TRUE(NextDownloadProgress(state, 2500, 3 * kMib, total, position, text));
  EXPECT_EQ(position, 73);
  EXPECT_EQ(text, "3.0 / 8.0 MiB，1.5 MiB/s，剩余约 4 秒");
  // A clock that goes back shows nothing.
  EXPECT_FALSE(NextDownloadProgress(state, 10, 7 * kMib, total, position, text));

  ASSERT_TRUE(NextDownloadProgress(state, 3000, total, total, position, text));
  EXPECT_EQ(position, 77);
  EXPECT_EQ(text, "8.0 / 8.0 MiB，5.7 MiB/s");
}

TEST(NextDownloadProgress, ABodyThatTakesLessThanTheIntervalShowsNothing) {
  DownloadProgressState state = StartDownloadProgress(25, 40);
  int position = -1;
  std::string text;
  // However late the first piece comes after the request, the interval
  // counts from it.
  for (std::uint64_t ms = 50000, received = 16384; ms < 50500; ms += 5, received += 16384) {
    EXPECT_FALSE(NextDownloadProgress(state, ms, received, 3 * kMib, position, text));
  }
  EXPECT_EQ(position, -1);
}

TEST(NextDownloadProgress, ADownloadStartedAgainKeepsTheBarWhereItWas) {
  DownloadProgressState state = StartDownloadProgress(25, 40);
  int position = -1;
  std::string text;
  EXPECT_FALSE(NextDownloadProgress(state, 0, kMib / 2, 2 * kMib, position, text));
  ASSERT_TRUE(NextDownloadProgress(state, 500, kMib, 2 * kMib, position, text));
  EXPECT_EQ(position, 32);
  // The server sent the file whole again: the count starts over, the bar
  // stays, and the speed is not known again until the next update.
  ASSERT_TRUE(NextDownloadProgress(state, 1000, kMib / 4, 2 * kMib, position, text));
  EXPECT_EQ(position, 32);
  EXPECT_EQ(text, "0.2 / 2.0 MiB");
  ASSERT_TRUE(NextDownloadProgress(state, 1500, 3 * kMib / 2, 2 * kMib, position, text));
  EXPECT_EQ(position, 36);
}

TEST(NextDownloadProgress, ARetryWaitShowsAndTheSpeedStartsAgainAfterIt) {
  DownloadProgressState state = StartDownloadProgress(25, 40);
  int position = -1;
  std::string text;
  EXPECT_FALSE(NextDownloadProgress(state, 0, 0, 4 * kMib, position, text));
  ASSERT_TRUE(NextDownloadProgress(state, 1000, kMib, 4 * kMib, position, text));
  EXPECT_EQ(position, 28);
  EXPECT_EQ(NoteRetryWait(state, 1200, kMib, 4 * kMib), "1.0 / 4.0 MiB，正在重试…");
  EXPECT_EQ(state.shown_position, 28);
  // Eight seconds later the body comes again: its first piece starts the
  // interval, and the wait does not lower the speed shown after it.
  EXPECT_FALSE(NextDownloadProgress(state, 9200, kMib + 16384, 4 * kMib, position, text));
  ASSERT_TRUE(NextDownloadProgress(state, 9700, 2 * kMib + 16384, 4 * kMib, position, text));
  EXPECT_EQ(text, "2.0 / 4.0 MiB，2.0 MiB/s，剩余约 1 秒");
}

TEST(NextDownloadProgress, UnknownLengthKeepsThePositionAndShowsReceivedBytes) {
  DownloadProgressState state = StartDownloadProgress(70, 78);
  int position = -1;
  std::string text;
  EXPECT_FALSE(NextDownloadProgress(state, 0, 1000, 0, position, text));
  ASSERT_TRUE(NextDownloadProgress(state, 500, 2000, 0, position, text));
  EXPECT_EQ(position, 70);
  EXPECT_EQ(text, "1.9 KiB，1 KiB/s");
  ASSERT_TRUE(NextDownloadProgress(state, 1000, kMib, 0, position, text));
  EXPECT_EQ(position, 70);
  EXPECT_EQ(text, "1.0 MiB，1023 KiB/s");  // the mean of 2000 B/s and about 2 MiB/s
}

}  // namespace
}  // namespace vlm
