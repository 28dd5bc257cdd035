/*
 * Checks how saved logs are named, which are kept, and how the profile path is hidden in their
 * text. All of it runs on plain strings and name-and-time pairs, so no log folder is needed. A
 * name only decides whether a file counts as a saved log; the file's time then gives the order,
 * and the name returns only to settle a tie.
 */
#include "install/saved_log_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vlm {
namespace {

TEST(SavedLogRules, ANameIsTheRunsFirstMomentInTheBasicForm) {
  EXPECT_EQ(SavedLogName(L"2026-12-19T09:31:39.179Z"), L"install-20261219T093139.179Z.log");
  EXPECT_TRUE(IsSavedLogName(L"install-20261219T093139.179Z.log"));
  // The near misses differ in one place each: an added ending, a capital I, a letter among the
  // digits, a missing dot and an upper-case extension.
  for (const wchar_t* other :
       {L"install-20261219T093139.179Z.log.txt", L"Install-20261219T093139.179Z.log",
        L"install-2026121XT093139.179Z.log", L"install-20261219T093139179Z.log",
        L"install-20261219T093139.179Z.LOG", L"run.lock", L""}) {
    EXPECT_FALSE(IsSavedLogName(other)) << other;
  }
}

// Twelve logs written a day apart, each named for its day; other names stay.
TEST(SavedLogRules, TheNewestTenAreKeptAndOtherNamesLeftAlone) {
  // These two have the oldest times of all, so they would be the first to go if foreign names were
  // counted.
  std::vector<FolderFile> files = {{L"notes.txt", 1}, {L"install-x.log", 2}};
  // Added newest first, while the expected removals, days 1 and 2, come oldest first: the result
  // does not follow the input order.
  for (int day = 12; day >= 1; --day) {
    files.push_back({SavedLogName(L"2026-12-" + std::wstring(day < 10 ? L"0" : L"") +
                                  std::to_wstring(day) + L"T00:00:00.000Z"),
                     static_cast<std::uint64_t>(day) * 864000000000});
  }
  EXPECT_EQ(SavedLogsBeyondNewest(files, kSavedLogsKept),
            (std::vector<std::wstring>{L"install-20261201T000000.000Z.log",
                                       L"install-20261202T000000.000Z.log"}));
  // With the limit equal to the 12 logs, nothing is beyond it.
  EXPECT_TRUE(SavedLogsBeyondNewest(files, 12).empty());
  EXPECT_EQ(SavedLogsNewestFirst(files).front(), L"install-20261212T000000.000Z.log");
  EXPECT_TRUE(SavedLogsNewestFirst({{L"notes.txt", 1}}).empty());
}

// A name anyone can choose says nothing: ten files named in 2099 but written
// before the real logs go first, and the newest is the one written last.
// Between equal times the later name counts as the newer.
TEST(SavedLogRules, TheFilesTimesNotTheirNamesSayWhichIsNewest) {
  std::vector<FolderFile> files;
  files.reserve(12);
  // The names run from 20991230 to 20991239, so the name rule must check digits and not the
  // calendar: if days 32 to 39 were refused, only four logs would count and none would go. With
  // all twelve counted, the two oldest times, 100 and 101, are removed.
  for (int i = 0; i < 10; ++i) {
    files.push_back({L"install-2099123" + std::to_wstring(i) + L"T235959.999Z.log",
                     static_cast<std::uint64_t>(100 + i)});
  }
  files.push_back({L"install-20261219T093139.179Z.log", 200});
  files.push_back({L"install-20261220T093139.179Z.log", 300});
  EXPECT_EQ(SavedLogsBeyondNewest(files, kSavedLogsKept),
            (std::vector<std::wstring>{L"install-20991230T235959.999Z.log",
                                       L"install-20991231T235959.999Z.log"}));
  EXPECT_EQ(SavedLogsNewestFirst(files)[0], L"install-20261220T093139.179Z.log");
  EXPECT_EQ(SavedLogsNewestFirst(files)[1], L"install-20261219T093139.179Z.log");
  EXPECT_EQ(SavedLogsNewestFirst({{L"install-20261219T093139.179Z.log", 5},
                                  {L"install-20261220T093139.179Z.log", 5}})
                .front(),
            L"install-20261220T093139.179Z.log");
}

// The last path stops short of the full profile path and so stays as it is. An empty profile must
// change nothing.
TEST(SavedLogRules, TheProfilePathIsRedactedInAnyAsciiLetterCase) {
  const std::string profile = "C:\\Users\\张 三";
  EXPECT_EQ(RedactProfilePath("a C:\\Users\\张 三\\AppData and c:\\users\\张 三\\x, C:\\Users\\张",
                              profile),
            "a %USERPROFILE%\\AppData and %USERPROFILE%\\x, C:\\Users\\张");
  EXPECT_EQ(RedactProfilePath("unchanged", ""), "unchanged");
}

}  // namespace
}  // namespace vlm
