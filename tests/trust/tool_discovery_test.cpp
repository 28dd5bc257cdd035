#include "trust/tool_discovery.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/system_facts.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::RunCount;

// Paths are resolved through known folders, as PATH and the current directory must play no part.
// The 32-bit ssh-keygen path is listed only to prove that it is not used.
struct Places {
  std::wstring system_ssh = GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe";
  std::wstring machine_git_ssh =
      GetKnownFolderPath(FOLDERID_ProgramFiles) + L"\\Git\\usr\\bin\\ssh-keygen.exe";
  std::wstring user_git_ssh =
      GetKnownFolderPath(FOLDERID_LocalAppData) + L"\\Programs\\Git\\usr\\bin\\ssh-keygen.exe";
  std::wstring x86_git_ssh =
      GetKnownFolderPath(FOLDERID_ProgramFilesX86) + L"\\Git\\usr\\bin\\ssh-keygen.exe";
  std::wstring machine_git = GetKnownFolderPath(FOLDERID_ProgramFiles) + L"\\Git\\cmd\\git.exe";
  std::wstring x86_git = GetKnownFolderPath(FOLDERID_ProgramFilesX86) + L"\\Git\\cmd\\git.exe";
  std::wstring user_git =
      GetKnownFolderPath(FOLDERID_LocalAppData) + L"\\Programs\\Git\\cmd\\git.exe";
};

class ToolDiscoveryTest : public ::testing::Test {
 protected:
  // In a 32-bit process both Program Files folders resolve to the same path, which would make the
  // separate x86 expectations meaningless. A failed assertion here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ASSERT_NE(places_.x86_git, places_.machine_git) << "64-bit process expected";
  }
  bool InstallBridge(const std::wstring& at) {
    return standins_.Install(test::kBridgeProgram, at, "ssh-keygen");
  }

  Places places_;
  test::TempDir dir_;
  test::StandinSet standins_;
};

// What a case puts at one of the three trusted places, in the order they are tried.
enum class AtPlace { kNothing, kBridge, kExitZero, kExitOne, kDirectory };

// One index runs through at, runs and the places array of the test, so all three must keep the
// same order.
struct DiscoveryCase {
  const char* name;
  std::array<AtPlace, 3> at;  // system OpenSSH, machine Git, user Git
  int found;                  // index of the place found
  std::array<int, 3> runs;    // starts of the program at each place
};

// The known-answer test starts a candidate twice (the good and the bad
// vector); a candidate that fails the first is started once.
const DiscoveryCase kDiscoveryCases[] = {
    {"system OpenSSH wins and Git is never run",
     {AtPlace::kBridge, AtPlace::kBridge, AtPlace::kBridge},
     0,
     {2, 0, 0}},
    {"candidates that fail the known-answer test are skipped",
     {AtPlace::kExitZero, AtPlace::kExitOne, AtPlace::kBridge},
     2,
     {2, 1, 2}},
    {"a directory at a candidate place is skipped",
     {AtPlace::kDirectory, AtPlace::kBridge, AtPlace::kNothing},
     1,
     {0, 2, 0}},
};

// In the second case, the program that always exits zero passes the good vector and is caught on
// the bad one, giving two starts. The one that exits one fails at once, giving one start. The
// bridge passes both and is found at index 2.
TEST_F(ToolDiscoveryTest, TheFirstPlaceWhoseProgramPassesTheKnownAnswerTestIsFound) {
  const std::array<const std::wstring*, 3> places = {&places_.system_ssh, &places_.machine_git_ssh,
                                                     &places_.user_git_ssh};
  for (const DiscoveryCase& c : kDiscoveryCases) {
    SCOPED_TRACE(c.name);
    test::StandinSet local;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const std::wstring& place = *places[i];
      switch (c.at[i]) {
        case AtPlace::kNothing:
          break;
        case AtPlace::kBridge:
          ASSERT_TRUE(local.Install(test::kBridgeProgram, place, "ssh-keygen"));
          break;
        case AtPlace::kExitZero:
          ASSERT_TRUE(local.Install(test::kExitZeroProgram, place));
          break;
        case AtPlace::kExitOne:
          ASSERT_TRUE(local.Install(test::kExitOneProgram, place));
          break;
        case AtPlace::kDirectory:
          ASSERT_TRUE(local.MakeDirectory(place));
          break;
      }
    }
    EXPECT_EQ(FindTrustedSshKeygen(), *places[static_cast<std::size_t>(c.found)]);
    // Counts are per case: the system place expects 2 starts in the first two cases and 0 in the
    // third.
    for (std::size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(RunCount(*places[i]), c.runs[i]) << test::Utf8(*places[i]);
    }
  }
}

TEST_F(ToolDiscoveryTest, DirectoryLinkAtACandidatePlaceIsSkipped) {
  // The link's target holds a genuine ssh-keygen.exe of its own.
  const std::wstring target = dir_ / L"elsewhere";
  ASSERT_TRUE(standins_.MakeDirectory(target));
  ASSERT_TRUE(InstallBridge(target + L"\\ssh-keygen.exe"));
  ASSERT_TRUE(standins_.HostSymlink(target, places_.system_ssh));
  const DWORD attributes = GetFileAttributesW(places_.system_ssh.c_str());
  // Must come before the bit test, since INVALID_FILE_ATTRIBUTES has every bit set and would pass
  // it.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT);

  // A working program at the last place shows that the search moves on past the link instead of
  // giving up.
  ASSERT_TRUE(InstallBridge(places_.user_git_ssh));
  EXPECT_EQ(FindTrustedSshKeygen(), places_.user_git_ssh);
  EXPECT_EQ(RunCount(target + L"\\ssh-keygen.exe"), 0);
}

TEST_F(ToolDiscoveryTest, FileSymlinkAtACandidatePlaceIsRefused) {
  const std::wstring genuine = dir_ / L"ssh-keygen.exe";
  ASSERT_TRUE(InstallBridge(genuine));
  // Creates only the parent folder, cutting the path at its last backslash, because the link
  // itself takes the file's name.
  ASSERT_TRUE(
      standins_.MakeDirectory(places_.system_ssh.substr(0, places_.system_ssh.rfind(L'\\'))));
  if (const std::string why = test::MakeFileLink(places_.system_ssh, genuine); !why.empty()) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(FindTrustedSshKeygen(), L"");
  EXPECT_EQ(RunCount(genuine), 0);
  // The link was not made through standins_, so it is removed by hand; DeleteFileW deletes the
  // link and leaves its target. The checks above are non-fatal, so this line is reached even when
  // they fail.
  DeleteFileW(places_.system_ssh.c_str());
}

TEST_F(ToolDiscoveryTest, ProgramOnPathOrInCurrentDirectoryIsNeverFound) {
  const std::wstring on_path = dir_ / L"bin\\ssh-keygen.exe";
  const std::wstring in_cwd = dir_ / L"ssh-keygen.exe";
  ASSERT_TRUE(InstallBridge(on_path));
  ASSERT_TRUE(InstallBridge(in_cwd));
  // Lives outside the block so that the result can be checked after the changed environment has
  // ended.
  std::wstring found;
  {
    test::ScopedPathAndDirectory environment;
    ASSERT_TRUE(environment.SetDirectory(dir_.path()));
    environment.SetPath(dir_ / L"bin");
    found = FindTrustedSshKeygen();
  }
  EXPECT_EQ(found, L"");
  EXPECT_EQ(RunCount(on_path), 0);
  EXPECT_EQ(RunCount(in_cwd), 0);
}

TEST_F(ToolDiscoveryTest, GitUnderThe32BitFolderCountsButSuppliesNoSshKeygen) {
  // Plain text is enough here, as presence depends on a regular file and not on a working program.
  ASSERT_TRUE(standins_.WriteFile(places_.x86_git, "git"));
  ASSERT_TRUE(InstallBridge(places_.x86_git_ssh));
  EXPECT_TRUE(IsGitForWindowsPresent());
  EXPECT_EQ(FindTrustedSshKeygen(), L"");
  EXPECT_EQ(RunCount(places_.x86_git_ssh), 0);
}

TEST_F(ToolDiscoveryTest, GitPresenceNeedsARegularFileAtOneOfThreePlaces) {
  EXPECT_FALSE(IsGitForWindowsPresent());
  {
    test::StandinSet local;
    ASSERT_TRUE(local.MakeDirectory(places_.machine_git));
    EXPECT_FALSE(IsGitForWindowsPresent());
  }
  // Each place is filled alone, which shows that any one of the three suffices, even with an empty
  // file.
  for (const std::wstring* place : {&places_.machine_git, &places_.x86_git, &places_.user_git}) {
    SCOPED_TRACE(test::Utf8(*place));
    test::StandinSet local;
    ASSERT_TRUE(local.WriteFile(*place, ""));
    EXPECT_TRUE(IsGitForWindowsPresent());
  }
  EXPECT_FALSE(IsGitForWindowsPresent());
}

}  // namespace
}  // namespace vlm
