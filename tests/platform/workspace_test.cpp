/*
 * Covers the life of a temporary workspace, from a randomly named directory with a ".live" marker
 * beside it, through removal by its owner, to later cleanup of what ended owners left. The cleanup
 * tests build leftovers with chosen ages, markers and links, call RemoveStaleWorkspaces for one
 * prefix, and check what went and what stayed. Other tests cover directory permissions and system
 * facts. Several results depend on whether the tests run under Wine, and some tests use prepared
 * host links that are shared between runs, so they put back or remove what they change.
 */
#include "platform/workspace.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/held_files_seam.h"
#include "platform/security.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

// Host folder with "ws_link", a symlink to "ws_target" (tests/tools/make-host-links).
std::wstring Links() { return test::HostPathToWindows(VLM_DIR_LINKS); }

// The failure value has every bit set, the directory bit included, so it must be ruled out before
// the mask is tested.
bool IsDirectory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// GetTempPathW returns the length without the terminator, and the path ends in a backslash;
// callers append names directly. On failure the length is 0 and the result is empty.
std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  return std::wstring(buffer, n);
}

TEST(MakeUniqueTempDir, NamesPrefixPlus24LowerHexDigitsAndCreatesTheDirectory) {
  const std::wstring a = MakeUniqueTempDir(L"vlm-win-inst-");
  // A second directory with the same prefix shows that the names differ from call to call.
  const std::wstring b = MakeUniqueTempDir(L"vlm-win-inst-");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  for (const std::wstring& path : {a, b}) {
    const std::wstring temp = TempFolder();
    ASSERT_EQ(path.rfind(temp + L"vlm-win-inst-", 0), 0u) << path;
    // 13 is the length of "vlm-win-inst-"; what follows must be the digits alone.
    const std::wstring digits = path.substr(temp.size() + 13);
    ASSERT_EQ(digits.size(), 24u) << path;
    // Upper-case digits fail here: only 0 to 9 and a to f are accepted.
    for (wchar_t c : digits) {
      EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << path;
    }
    // Callers append a backslash and a name, so the path must not already end in one.
    EXPECT_NE(path.back(), L'\\');
    EXPECT_TRUE(IsDirectory(path));
    EXPECT_TRUE(RemoveTree(path));
    EXPECT_FALSE(IsDirectory(path));
  }
}

TEST(RemoveTree, RemovesNestedContentAndAcceptsMissingOrEmptyPaths) {
  const std::wstring root = MakeUniqueTempDir(L"vlm-kat-");
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(CreateDirectoryW((root + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(test::WriteTestFile(root + L"\\sub\\file.txt", "content"));
  EXPECT_TRUE(RemoveTree(root));
  EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES);
  // A tree that is already gone counts as removed, while an empty path is answered with false.
  EXPECT_TRUE(RemoveTree(root));  // already gone
  EXPECT_FALSE(RemoveTree(L""));  // a run whose workspace was never made
}

TEST(RemoveTree, RemovesADirectoryLinkWithoutTouchingWhatItPointsTo) {
  // "tree" holds "link", a host symlink to "tree_target".
  const std::wstring tree = Links() + L"\\tree";
  const std::wstring kept = Links() + L"\\tree_target\\keep.txt";
  // Without this check a plain directory named "link" would let the test go on without testing a
  // link at all.
  ASSERT_TRUE(GetFileAttributesW((tree + L"\\link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
  ASSERT_TRUE(test::WriteTestFile(kept, "precious"));
  ASSERT_TRUE(test::WriteTestFile(tree + L"\\own.txt", "scratch"));

  const bool removed = RemoveTree(tree);
  std::string content;
  // The target is checked before the skip below, so the promise not to follow links is tested
  // under Wine too.
  EXPECT_TRUE(test::ReadTestFile(kept, content));
  EXPECT_EQ(content, "precious");
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's RemoveDirectoryW resolves a host directory symlink instead of "
                    "removing the link itself, so the link (and with it the tree) stays";
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(GetFileAttributesW(tree.c_str()), INVALID_FILE_ATTRIBUTES);
}

// True for files, directories and links alike; it asks only whether the name has attributes.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What a killed owner leaves beside its workspace: the marker, no longer held.
bool LeaveUnheldMarker(const std::wstring& workspace) {
  // The marker is the workspace's path with ".live" added, so it lies beside the directory and not
  // in it. Once the file is written nothing holds it open, which is how cleanup tells an ended
  // owner from a live one.
  return test::WriteTestFile(workspace + L".live", "");
}

// Sets the creation, access and write times of the entry, and of everything
// in it for a directory, to `days` days ago; contents first, since changing
// them changes their directory.
bool AgeTree(const std::wstring& path, int days) {
  // A link is not entered, so the times of what it points to stay as they are; only the link
  // itself is aged.
  if (IsDirectory(path) && !IsReparsePoint(path)) {
    WIN32_FIND_DATAW entry = {};
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    do {
      const std::wstring name = entry.cFileName;
      // The recursive call comes before "&& ok" so that the remaining entries are still aged after
      // one has failed.
      if (name != L"." && name != L"..") ok = AgeTree(path + L"\\" + name, days) && ok;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    if (!ok) return false;
  }
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  // The two 32-bit halves are joined so that the subtraction can borrow from the high half.
  ULARGE_INTEGER value = {};
  value.LowPart = now.dwLowDateTime;
  value.HighPart = now.dwHighDateTime;
  // File times count units of 100 ns, 10000000 to a second, so one day is 864000000000 units.
  value.QuadPart -= static_cast<ULONGLONG>(days) * 24 * 60 * 60 * 10000000;
  const FILETIME old = {value.LowPart, value.HighPart};
  // Backup semantics are needed to open a directory, and the reparse flag opens a link itself
  // instead of its target. Sharing everything lets this work on entries that others have open with
  // sharing.
  const UniqueFileHandle entry(CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return entry && SetFileTime(entry.get(), &old, &old, &old);
}

// Switches the held-file rule for a scope and always leaves it on afterwards, also when an ASSERT
// ends the test early.
class RuleSwitch {
 public:
  explicit RuleSwitch(bool enabled) { SetHeldFileRuleEnabled(enabled); }
  ~RuleSwitch() { SetHeldFileRuleEnabled(true); }
};

TEST(LiveWorkspace, HoldsItsMarkerUntilTheTreeIsGoneAndMovesAsOneOwner) {
  LiveWorkspace live = MakeLiveTempDir(L"vlm-win-inst-");
  const std::wstring path = live.path();
  ASSERT_FALSE(path.empty());
  const std::wstring marker = path + L".live";
  EXPECT_TRUE(IsDirectory(path));
  // The owner's open handle does not share deletion, so the marker cannot be deleted while the
  // workspace is live. The error must be the sharing violation, not a missing file or a refused
  // permission.
  EXPECT_FALSE(DeleteFileW(marker.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(test::WriteTestFile(path + L"\\file.txt", "content"));

  // The path was copied beforehand, since the moved-from owner must report an empty one.
  LiveWorkspace moved = std::move(live);
  // The moved-from owner owns nothing and removes nothing.
  // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move): its state is the point
  EXPECT_TRUE(live.path().empty());
  // Has to do nothing: if the old owner still knew the path, it would delete the workspace under
  // its new owner.
  live.Remove();
  // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(Exists(path + L"\\file.txt"));
  {
    // This owner ends with the block, and its destructor alone must remove both the tree and the
    // marker.
    const LiveWorkspace last = std::move(moved);
    EXPECT_TRUE(Exists(path + L"\\file.txt")) << "moving hands the workspace on";
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(marker)) << "the marker goes after the tree";
}

TEST(LiveWorkspace, ATreeThatCannotGoKeepsItsMarkerForTheNextCleanup) {
  const RuleSwitch once(false);  // one attempt, no waiting
  // Declared outside the block because it is still needed after the owner has gone.
  std::wstring path;
  {
    LiveWorkspace live = MakeLiveTempDir(L"vlm-v-");
    path = live.path();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(test::WriteTestFile(path + L"\\held.txt", "held"));
    // Another process's hold that refuses deleting, past the owner's end.
    const UniqueFileHandle hold(CreateFileW((path + L"\\held.txt").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(hold.valid());
    // Called while the hold is still open. Locals are destroyed in reverse order, so the hold
    // closes before the owner's destructor runs, and the refusal has to be tested here.
    live.Remove();
    EXPECT_TRUE(Exists(path + L"\\held.txt"));
    EXPECT_TRUE(Exists(path + L".live"));
  }
  // The hold has ended and the owner with it: the next cleanup takes both.
  RemoveStaleWorkspaces(L"vlm-v-");
  // With the hold closed and the marker no longer held, both can go, although the directory is
  // quite new.
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(path + L".live"));
}

// The temporary folder is pointed at a host folder that holds, under the
// prefix "vlm-t-", a directory link and a plain directory with a link inside.
TEST(RemoveStaleWorkspaces, RemovesWhatEndedOwnersLeftAndNothingAnOwnerMayStillUse) {
  wchar_t saved[MAX_PATH + 1] = {};
  // A length of 0 means that TMP was not set; restoring with a null value then removes the
  // variable again instead of leaving it empty.
  const DWORD saved_length = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH + 1);
  const std::wstring temp = Links() + L"\\tmp";
  // GetTempPathW looks at TMP first, so this moves both the making and the cleaning of workspaces
  // into the prepared folder.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", temp.c_str()));
  ScopeExit restore([&] { SetEnvironmentVariableW(L"TMP", saved_length > 0 ? saved : nullptr); });
  // Stops the test if the redirection did not take effect, before anything is created or cleaned
  // in the real temporary folder.
  ASSERT_EQ(TempFolder(), temp + L"\\");

  // Both names carry the prefix and 24 hex digits, so the name alone does not keep them from
  // cleanup.
  const std::wstring linked = temp + L"\\vlm-t-0123456789abcdef01234567";
  const std::wstring holds_link = temp + L"\\vlm-t-89abcdef0123456789abcdef";
  // The links must show as reparse points here, or the checks on their targets would prove
  // nothing.
  ASSERT_TRUE(IsReparsePoint(linked));
  ASSERT_TRUE(IsReparsePoint(holds_link + L"\\inner"));
  ASSERT_TRUE(test::WriteTestFile(Links() + L"\\tmp_link_target\\keep.txt", "precious"));
  ASSERT_TRUE(test::WriteTestFile(Links() + L"\\tmp_inner_target\\keep.txt", "precious"));
  ASSERT_TRUE(AgeTree(holds_link, 30));  // left by an earlier build long ago

  // Without a marker, as builds from before the markers leave them (live or
  // not): an old one goes; one with anything recent in it, however deep, stays.
  const std::wstring old = MakeUniqueTempDir(L"vlm-t-");
  ASSERT_FALSE(old.empty());
  ASSERT_TRUE(CreateDirectoryW((old + L"\\extracted").c_str(), nullptr));
  ASSERT_TRUE(test::WriteTestFile(old + L"\\extracted\\entry.py", "left over"));
  // One day past the limit here and one day short of it for days_ago, so the test does not hang on
  // the exact moment at which cleanup reads the clock.
  ASSERT_TRUE(AgeTree(old, kUnchangedWorkspaceDays + 1));
  const std::wstring recent = MakeUniqueTempDir(L"vlm-t-");
  ASSERT_FALSE(recent.empty());
  ASSERT_TRUE(CreateDirectoryW((recent + L"\\extracted").c_str(), nullptr));
  ASSERT_TRUE(test::WriteTestFile(recent + L"\\extracted\\entry.py", "in use"));
  ASSERT_TRUE(AgeTree(recent, 30));
  // Written after the ageing, so the order matters: the workspace directory itself still looks 30
  // days old, and only a look into "extracted" finds the recent change.
  ASSERT_TRUE(test::WriteTestFile(recent + L"\\extracted\\written-now.txt", "in use"));
  const std::wstring days_ago = MakeUniqueTempDir(L"vlm-t-");
  ASSERT_FALSE(days_ago.empty());
  ASSERT_TRUE(AgeTree(days_ago, kUnchangedWorkspaceDays - 1));

  // With its marker not held, as a killed owner leaves it: goes, however new.
  const std::wstring killed = MakeUniqueTempDir(L"vlm-t-");
  ASSERT_FALSE(killed.empty());
  // Left at its present age to show that an unheld marker is enough and no waiting time applies.
  ASSERT_TRUE(test::WriteTestFile(killed + L"\\veridod-release.tar.gz", "left over"));
  ASSERT_TRUE(LeaveUnheldMarker(killed));
  const std::wstring killed_early = temp + L"\\vlm-t-00000000000000000000000a";  // no directory yet
  // A marker without a directory is a leftover too and has to be removed by itself.
  ASSERT_TRUE(LeaveUnheldMarker(killed_early));

  LiveWorkspace live = MakeLiveTempDir(L"vlm-t-");
  ASSERT_FALSE(live.path().empty());
  ASSERT_TRUE(test::WriteTestFile(live.path() + L"\\busy.txt", "in use"));
  // Aged well past the limit, so that only the held marker can be what keeps it.
  ASSERT_TRUE(AgeTree(live.path(), 30));
  const std::wstring other_prefix = MakeUniqueTempDir(L"vlm-u-");
  // Old and without a marker, it would be removed if its prefix were the one asked for.
  ASSERT_TRUE(AgeTree(other_prefix, 30));
  // The right prefix and 24 characters, but the last one is "g", which is no hex digit.
  const std::wstring odd_name = temp + L"\\vlm-t-0123456789abcdef0123456g";
  ASSERT_TRUE(CreateDirectoryW(odd_name.c_str(), nullptr));
  ASSERT_TRUE(AgeTree(odd_name, 30));

  // The single call under test; everything above prepares its input and the checks below read its
  // results.
  RemoveStaleWorkspaces(L"vlm-t-");
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(recent + L"\\extracted\\entry.py")) << "something in it changed lately";
  EXPECT_TRUE(IsDirectory(days_ago)) << "unchanged for less than the age";
  EXPECT_FALSE(Exists(killed));
  EXPECT_FALSE(Exists(killed + L".live"));
  EXPECT_FALSE(Exists(killed_early + L".live"));
  EXPECT_TRUE(Exists(live.path() + L"\\busy.txt")) << "a held marker keeps a live workspace";
  EXPECT_TRUE(Exists(live.path() + L".live"));
  EXPECT_TRUE(IsDirectory(other_prefix));
  EXPECT_TRUE(IsDirectory(odd_name)) << "a name that is not 24 hex digits is no workspace";
  EXPECT_TRUE(IsReparsePoint(linked)) << "a link named like a workspace is left alone";
  EXPECT_TRUE(Exists(Links() + L"\\tmp_link_target\\keep.txt"));
  EXPECT_TRUE(Exists(Links() + L"\\tmp_inner_target\\keep.txt"))
      << "a link inside a left-over workspace is never followed";

  live.Remove();
  EXPECT_FALSE(Exists(live.path() + L".live"));
  // What cleanup rightly left is removed by hand, because this host folder outlives the test.
  EXPECT_TRUE(RemoveTree(recent));
  EXPECT_TRUE(RemoveTree(days_ago));
  EXPECT_TRUE(RemoveTree(other_prefix));
  // This name is fixed, so a directory left here would make CreateDirectoryW fail in the next run.
  EXPECT_TRUE(RemoveDirectoryW(odd_name.c_str()));
}

// The read-only bit belongs to the file, which other names share: clearing it
// to delete the workspace's name would change the file outside too.
TEST(RemoveStaleWorkspaces, LeavesTheReadOnlyBitOfAFileHardLinkedIntoALeftOverWorkspace) {
  test::TempDir outside;
  const std::wstring file = outside / L"kept.txt";
  ASSERT_TRUE(test::WriteTestFile(file, "precious"));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Declared after the folder, so it runs first and the folder's destructor meets a file that is
  // no longer read-only. It also runs when an ASSERT returns early.
  ScopeExit writable([&] { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL); });
  const std::wstring killed = MakeUniqueTempDir(L"vlm-h-");
  ASSERT_FALSE(killed.empty());
  const std::wstring link = killed + L"\\linked.txt";
  // Hard links work only within one volume, so both temporary folders must lie on the same one.
  // Both names then share one set of attributes and one content.
  ASSERT_TRUE(CreateHardLinkW(link.c_str(), file.c_str(), nullptr));
  // An unheld marker makes the workspace due for removal at once, without ageing it.
  ASSERT_TRUE(LeaveUnheldMarker(killed));

  RemoveStaleWorkspaces(L"vlm-h-");
  // Read through the outside name: had cleanup cleared the bit on the link, it would be missing
  // here as well.
  EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
  std::string content;
  EXPECT_TRUE(test::ReadTestFile(file, content));
  EXPECT_EQ(content, "precious");
  // Two outcomes are allowed: the workspace is gone with the bit intact, or, where the system
  // cannot delete without clearing the bit, it has stayed whole together with its marker.
  if (Exists(killed)) {
    EXPECT_TRUE(Exists(link));
    EXPECT_TRUE(Exists(killed + L".live")) << "the marker stays while the tree does";
    // Clears the bit on the outside file too, which is why it comes only after the checks on that
    // file.
    SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(RemoveTree(killed));
    EXPECT_TRUE(DeleteFileW((killed + L".live").c_str()));
    // Reaching this point on real Windows is a failure; only Wine may leave the workspace in
    // place.
    ASSERT_TRUE(test::RunningUnderWine()) << "left in place on a system with the ignore-read-only "
                                             "disposition";
    GTEST_SKIP() << "Wine 8 does not implement FileDispositionInfoEx (SetFileInformationByHandle "
                    "answers ERROR_INVALID_PARAMETER), so a read-only entry stays, and its "
                    "workspace with it";
  }
  EXPECT_FALSE(Exists(killed + L".live"));
}

// The run's own workspace: a read-only file it made there, the only name of
// its file, goes with the workspace, whether or not the system has the
// delete that ignores the bit; one with another name outside keeps its bit.
TEST(RemoveWorkspace, RemovesTheRunsOwnReadOnlyFilesAndKeepsTheBitOfAHardLinkedOne) {
  test::TempDir outside;
  const std::wstring shared = outside / L"shared.txt";
  ASSERT_TRUE(test::WriteTestFile(shared, "precious"));
  ASSERT_TRUE(SetFileAttributesW(shared.c_str(), FILE_ATTRIBUTE_READONLY));
  ScopeExit writable([&] { SetFileAttributesW(shared.c_str(), FILE_ATTRIBUTE_NORMAL); });
  struct Case {
    const char* name;
    bool hard_linked;
  };
  // The hard-linked case must stay last: its tidying up may clear the bit on the shared file,
  // which is set once before the loop and checked in both passes.
  for (const Case& c : {Case{"the run's own read-only file", false},
                        Case{"a read-only file hard-linked from outside", true}}) {
    SCOPED_TRACE(c.name);
    LiveWorkspace workspace = MakeLiveTempDir(L"vlm-ro-");
    ASSERT_FALSE(workspace.path().empty());
    const std::wstring path = workspace.path();
    ASSERT_TRUE(CreateDirectoryW((path + L"\\sub").c_str(), nullptr));
    const std::wstring file = path + L"\\sub\\setup.exe";
    // Both branches give a read-only file at the same path; they differ only in whether the file
    // has a second name outside.
    if (c.hard_linked) {
      ASSERT_TRUE(CreateHardLinkW(file.c_str(), shared.c_str(), nullptr));
    } else {
      ASSERT_TRUE(test::WriteTestFile(file, "MZ"));
      ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    workspace.Remove();
    EXPECT_TRUE(GetFileAttributesW(shared.c_str()) & FILE_ATTRIBUTE_READONLY);
    // With no other name, clearing the bit harms nobody, so this workspace has to go on every
    // system.
    if (!c.hard_linked) {
      EXPECT_FALSE(Exists(path)) << "the workspace stayed";
      EXPECT_FALSE(Exists(path + L".live")) << "its marker stayed";
      continue;
    }
    if (Exists(path)) {
      EXPECT_TRUE(test::RunningUnderWine())
          << "left in place on a system with the ignore-read-only "
             "disposition";
      EXPECT_TRUE(Exists(file));
      // The test clears the bit itself so that RemoveTree can finish; this changes the shared file
      // as well, after its check.
      SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      EXPECT_TRUE(RemoveTree(path));
      DeleteFileW((path + L".live").c_str());
    }
  }
}

TEST(HardenDirectoryAcl, CreatesMissingParents) {
  test::TempDir dir;
  // None of the three levels exists yet, so one call has to make them all.
  const std::wstring nested = dir / L"a\\b\\c";
  EXPECT_TRUE(HardenDirectoryAcl(nested));
  EXPECT_TRUE(IsDirectory(nested));
  EXPECT_TRUE(HardenDirectoryAcl(nested + L"\\"));  // there already, named with a separator
}

// A file where the folder or one of its parents must be: refused with the
// system's error, and the file left as it was.
TEST(HardenDirectoryAcl, RefusesAFileInTheWayWithTheSystemsError) {
  test::TempDir dir;
  const std::wstring file = dir / L"file";
  ASSERT_TRUE(test::WriteTestFile(file, "kept"));
  // First the file stands where the folder itself should be, then where its parent should be.
  for (const std::wstring& path : {file, file + L"\\below"}) {
    // Cleared first, so that an error left by an earlier call cannot pass for the one this refusal
    // must set.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(HardenDirectoryAcl(path)) << WideToUtf8(path);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << WideToUtf8(path);
  }
  std::string kept;
  ASSERT_TRUE(test::ReadTestFile(file, kept));
  EXPECT_EQ(kept, "kept");
}

TEST(HardenDirectoryAcl, RefusesADirectoryLinkAndLeavesItsTargetAlone) {
  const std::wstring link = Links() + L"\\ws_link";
  const DWORD attributes = GetFileAttributesW(link.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      << "the host link shows as a reparse point";
  EXPECT_FALSE(HardenDirectoryAcl(link));
  // Looks at the target by its own path: refusing the link must not have removed the directory
  // behind it.
  EXPECT_TRUE(IsDirectory(Links() + L"\\ws_target"));
}

TEST(HardenDirectoryAcl, LeavesAProtectedDaclWithExactlyUserAndSystem) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not store DACLs set with SetSecurityInfo (it synthesises one "
                    "from Unix mode bits), so the hardened DACL cannot be read back";
  }
  // HardenDirectoryAcl is not called here: a directory must come out of MakeUniqueTempDir with
  // these permissions already in place.
  const std::wstring path = MakeUniqueTempDir(L"vlm-selftest-");
  ASSERT_FALSE(path.empty());
  ScopeExit cleanup([&] { RemoveTree(path); });

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The list in dacl points into this block and is not freed by itself, so the owner must live
  // until the last entry has been read.
  UniqueLocalMem descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(raw, &control, &revision));
  // A protected list takes no entries from the parent folder; without the flag, inherited rights
  // could be added to the two expected here.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);

  // Compared by position, so the order counts: the current user first, then S-1-5-18, the
  // well-known SID of the local system account.
  const std::wstring expected_sids[] = {GetCurrentUserSidString(), L"S-1-5-18"};
  for (DWORD i = 0; i < 2; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags are needed for files and subfolders made later to receive the same entry.
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    LPWSTR sid = nullptr;
    // The SID is stored inside the entry, starting at SidStart. The string made from it is a
    // separate local allocation, which sid_owner frees.
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
    UniqueLocalMem sid_owner(sid);
    EXPECT_EQ(std::wstring(sid), expected_sids[i]);
  }
}

TEST(GetCurrentUserSidString, IsAUserSidInStringForm) {
  const std::wstring sid = GetCurrentUserSidString();
  // An empty string, or anything without the revision 1 prefix, fails here.
  ASSERT_EQ(sid.rfind(L"S-1-", 0), 0u) << sid;
}

TEST(SystemFacts, MinimumVersionRule) {
  struct Case {
    std::uint32_t major, build;
    bool ok;
  };
  // The build counts only for major version 10, where 19041 is the lowest accepted. Version 11
  // passes even with build 0, and version 6 fails even with build 30000.
  const Case cases[] = {{10, 19040, false}, {10, 19041, true}, {10, 19045, true},
                        {10, 22000, true},  {11, 0, true},     {11, 26100, true},
                        {6, 9600, false},   {6, 30000, false}, {0, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(MeetsMinimumWindowsVersion(c.major, c.build), c.ok) << c.major << "." << c.build;
  }
}

TEST(SystemFacts, ReadsTheVersionTheTestBedReports) {
  std::uint32_t major = 0;
  std::uint32_t build = 0;
  EXPECT_TRUE(GetWindowsVersion(major, build));
  // Holds on any system that runs the tests; the exact numbers are checked only under Wine, where
  // the prefix fixes them.
  EXPECT_GE(major, 10u);
  if (test::RunningUnderWine()) {
    EXPECT_EQ(major, 10u);
    EXPECT_EQ(build, 19045u) << "the template prefix reports Windows 10 build 19045";
  }
}

TEST(SystemFacts, KnownFolders) {
  for (REFKNOWNFOLDERID id : {FOLDERID_LocalAppData, FOLDERID_System, FOLDERID_ProgramFiles}) {
    const std::wstring path = GetKnownFolderPath(id);
    ASSERT_FALSE(path.empty());
    // Paths are built by appending a backslash and a name, as with the temporary folders, so none
    // may end in one.
    EXPECT_NE(path.back(), L'\\');
    EXPECT_TRUE(IsDirectory(path));
  }
  // A made-up folder id: the lookup must answer with an empty string for a folder the system does
  // not know.
  const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(GetKnownFolderPath(unknown), L"");
}

TEST(SystemFacts, ElevationUnderWine) {
  if (!test::RunningUnderWine()) GTEST_SKIP() << "the expected answer depends on how the test runs";
  EXPECT_TRUE(IsProcessElevated()) << "Wine's token reports elevated";
}

}  // namespace
}  // namespace vlm
