#include "install/saved_log_rules.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(SavedLogRules, ANameIsTheRunsFirstMomentInTheBasicForm) {
  EXPECT_EQ(SavedLogName(L"2026-12-19T09:31:39.179Z"), L"install-20261219T093139.179Z.log");
  EXPECT_TRUE(IsSavedLogName(L"install-20261219T093139.179Z.log"));
  for (const wchar_t* other :
       {L"install-20261219T093139.179Z.log.txt", L"Install-20261219T093139.179Z.log",
        L"install-2026121XT093139.179Z.log", L"install-20261219T093139179Z.log",
        L"install-20261219T093139.179Z.LOG", L"run.lock", L""}) {
    EXPECT_FALSE(IsSavedLogName(other)) << other;
  }
}

// An uninstall's saved log sits beside the installs' and is never one of them.
TEST(SavedLogRules, AnUninstallLogIsNoInstallLog) {
  const std::wstring name = SavedUninstallLogName(L"2026-12-19T09:31:39.179Z");
  EXPECT_EQ(name, L"uninstall-20261219T093139.179Z.log");
  EXPECT_FALSE(IsSavedLogName(name));
  EXPECT_TRUE(SavedLogsBeyondNewest({name}, 0).empty());
}

TEST(SavedLogRules, TheNewestTenAreKeptAndOtherNamesLeftAlone) {
  std::vector<std::wstring> names = {L"notes.txt", L"install-x.log"};
  for (int day = 12; day >= 1; --day) {
    names.push_back(SavedLogName(L"2026-12-" + std::wstring(day < 10 ? L"0" : L"") +
                                 std::to_wstring(day) + L"T00:00:00.000Z"));
  }
  EXPECT_EQ(SavedLogsBeyondNewest(names, kSavedLogsKept),
            (std::vector<std::wstring>{L"install-20261201T000000.000Z.log",
                                       L"install-20261202T000000.000Z.log"}));
  EXPECT_TRUE(SavedLogsBeyondNewest(names, 12).empty());
  EXPECT_EQ(NewestSavedLog(names), L"install-20261212T000000.000Z.log");
  EXPECT_EQ(NewestSavedLog({L"notes.txt"}), L"");
}

TEST(SavedLogRules, TheProfilePathIsRedactedInAnyAsciiLetterCase) {
  const std::string profile = "C:\\Users\\张 三";
  EXPECT_EQ(RedactProfilePath("a C:\\Users\\张 三\\AppData and c:\\users\\张 三\\x, C:\\Users\\张",
                              profile),
            "a %USERPROFILE%\\AppData and %USERPROFILE%\\x, C:\\Users\\张");
  EXPECT_EQ(RedactProfilePath("unchanged", ""), "unchanged");
}

}  // namespace
}  // namespace vlm
