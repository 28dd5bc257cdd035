/*
 * Checks what InspectInstalledRelease reports for install roots in good and broken states.
 * BuildTree lays out a root with its pointer file and release.json, a test may then spoil one part
 * of it, and ExpectState compares reason, status and version. Most trees live in a TempDir of
 * their own; those that need directory links are built under the prepared folder that Links points
 * into. The broken trees are mostly kept valid apart from the one fault, so that the expected
 * reason can come only from that fault.
 */
#include "state/installed_release.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/file_helpers.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::TempDir;
using test::WriteTestFile;

constexpr ReleaseStatus kNone = ReleaseStatus::kNotInstalled;
constexpr ReleaseStatus kOk = ReleaseStatus::kInstalled;
constexpr ReleaseStatus kBad = ReleaseStatus::kCorrupt;

// Host folder of directory links (tests/tools/make-host-links, see CMakeLists.txt).
std::wstring Links(const std::wstring& relative) {
  // This folder is shared by the tests and nothing here empties it, so each test uses its own
  // subfolders and must cope with files left by an earlier run.
  return test::HostPathToWindows(VLM_STATE_LINKS) + L"\\" + relative;
}

// Creates each level in turn. The search starts at index 3 to skip the drive's "C:\", so "C:\a\b"
// creates "C:\a" and then "C:\a\b". Results are ignored because CreateDirectoryW also fails for a
// folder that already exists, which is normal here, above all for the prepared links.
void MakeDirs(const std::wstring& path) {
  for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos;
       at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

// An install root: the pointer's bytes, and release.json under releases\<dir>.
void BuildTree(const std::wstring& root, const std::optional<std::string>& pointer,
               const std::wstring& release_dir = L"",
               const std::optional<std::string>& release_json = std::nullopt) {
  MakeDirs(root);
  // No value means no pointer file at all, while an empty string writes a file of zero bytes; the
  // two lead to different states. A failed ASSERT leaves only this function, and the calling test
  // goes on.
  if (pointer) {
    ASSERT_TRUE(WriteTestFile(root + L"\\current-release.txt", *pointer));
  }
  if (!release_dir.empty()) {
    const std::wstring dir = root + L"\\releases\\" + release_dir;
    MakeDirs(dir);
    if (release_json) {
      ASSERT_TRUE(WriteTestFile(dir + L"\\release.json", *release_json));
    }
  }
}

std::string VersionJson(const std::string& version) {
  return "{\n  \"name\": \"velmora-mailbox\",\n  \"version\": \"" + version + "\"\n}\n";
}

void ExpectState(const std::wstring& root, ReleaseStatus status, const char* reason,
                 const char* version = "") {
  // The reason is compared first and added to the other messages, since several reasons share the
  // status kCorrupt. The default version is empty: a state other than kInstalled is expected to
  // carry no version, even when release.json holds a readable one.
  const InstalledReleaseState state = InspectInstalledRelease(root);
  EXPECT_EQ(state.reason, reason);
  EXPECT_EQ(state.status, status) << reason;
  EXPECT_EQ(state.installed_version, version) << reason;
}

TEST(InspectInstalledRelease, ContentCases) {
  struct Case {
    const char* label;
    std::optional<std::string> pointer;
    const wchar_t* release_dir;
    std::optional<std::string> release_json;
    ReleaseStatus status;
    const char* reason;
    const char* version;
  };
  // Valid JSON filled up with spaces to exactly 65536 bytes. Trailing blanks do not change its
  // meaning, so only the size matters: this text is accepted, and the row that adds one more space
  // (65537 bytes) must give release_missing.
  const std::string padded = [] {
    std::string json = VersionJson("1.0.10");
    json.append(65536 - json.size(), ' ');
    return json;
  }();
  // The version must match the tag as whole text up to its end or a dot. Tag v1.0.10.ab12CD_9 fits
  // 1.0.10 because a dot follows the number. Tag v1.0.10 does not fit 1.0.1, although it begins
  // with v1.0.1, because a 0 follows. 1.0.09 is refused for v1.0.9 although the numbers are equal.
  // One line ending after the tag, LF or CRLF, is accepted; a second one is not.
  const Case cases[] = {
      {"empty root", std::nullopt, L"", std::nullopt, kNone, "not_installed", ""},
      {"plain tag", "v1.0.9\n", L"v1.0.9", VersionJson("1.0.9"), kOk, "ok", "1.0.9"},
      {"build-suffixed tag", "v1.0.10.ab12CD_9\r\n", L"v1.0.10.ab12CD_9", VersionJson("1.0.10"),
       kOk, "ok", "1.0.10"},
      {"no line ending", "v2.3.4", L"v2.3.4", R"({"version":"2.3.4"})", kOk, "ok", "2.3.4"},
      {"release.json of exactly 64 KiB", "v1.0.10\n", L"v1.0.10", padded, kOk, "ok", "1.0.10"},
      {"empty pointer", "", L"", std::nullopt, kBad, "pointer_invalid", ""},
      {"pointer of 65 bytes", std::string(65, 'a'), L"", std::nullopt, kBad, "pointer_invalid", ""},
      {"two line endings", "v1.0.9\n\n", L"v1.0.9", VersionJson("1.0.9"), kBad, "pointer_invalid",
       ""},
      {"byte-order mark", "\xEF\xBB\xBFv1.0.9\n", L"v1.0.9", VersionJson("1.0.9"), kBad,
       "pointer_invalid", ""},
      {"no release folder", "v1.0.9\n", L"", std::nullopt, kBad, "release_missing", ""},
      {"no release.json", "v1.0.9\n", L"v1.0.9", std::nullopt, kBad, "release_missing", ""},
      {"release.json over 64 KiB", "v1.0.10\n", L"v1.0.10", padded + " ", kBad, "release_missing",
       ""},
      {"no version member", "v1.0.9\n", L"v1.0.9", R"({"name":"x"})", kBad, "release_json_invalid",
       ""},
      {"numeric version", "v1.0.9\n", L"v1.0.9", R"({"version":109})", kBad, "release_json_invalid",
       ""},
      {"two-part version", "v1.0.9\n", L"v1.0.9", VersionJson("1.0"), kBad, "release_json_invalid",
       ""},
      {"prefix without the dot", "v1.0.10\n", L"v1.0.10", VersionJson("1.0.1"), kBad,
       "release_version_mismatch", ""},
      {"suffixed tag, other version", "v1.0.10.build12\n", L"v1.0.10.build12", VersionJson("1.0.1"),
       kBad, "release_version_mismatch", ""},
      {"older metadata", "v1.0.9\n", L"v1.0.9", VersionJson("1.0.10"), kBad,
       "release_version_mismatch", ""},
      {"same number, other spelling", "v1.0.9\n", L"v1.0.9", VersionJson("1.0.09"), kBad,
       "release_version_mismatch", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new folder for each row, so no pointer or release of an earlier row can affect the result.
    TempDir dir;
    const std::wstring root = dir / L"Velmora-Veridod";
    BuildTree(root, c.pointer, c.release_dir, c.release_json);
    ExpectState(root, c.status, c.reason, c.version);
  }
}

TEST(InspectInstalledRelease, MissingRootIsNotInstalled) {
  TempDir dir;
  // The folder is never created. A missing root counts as not installed, like an empty one, and
  // not as corrupt.
  ExpectState(dir / L"absent", kNone, "not_installed");
}

TEST(InspectInstalledRelease, PointerThatIsADirectory) {
  TempDir dir;
  const std::wstring root = dir / L"root";
  BuildTree(root, std::nullopt, L"v1.0.9", VersionJson("1.0.9"));
  // The release itself is valid, so only the folder in the pointer's place can cause the refusal.
  ASSERT_TRUE(CreateDirectoryW((root + L"\\current-release.txt").c_str(), nullptr));
  ExpectState(root, kBad, "pointer_reparse_or_dir");
}

TEST(InspectInstalledRelease, PointerThatIsADirectoryLink) {
  BuildTree(Links(L"pointer_in_link"), std::nullopt, L"v1.0.10", VersionJson("1.0.10"));
  // A plain folder gives the same reason, so without this check the test would also pass if the
  // prepared link were missing.
  ASSERT_TRUE(IsReparsePoint(Links(L"pointer_in_link\\current-release.txt")));
  ExpectState(Links(L"pointer_in_link"), kBad, "pointer_reparse_or_dir");
}

// A linked root, releases or bin folder is refused before the pointer is
// looked at, with or without one: nothing is ever installed through it.
TEST(InspectInstalledRelease, LinkedFoldersOfTheLayoutAreRefusedFirst) {
  // Behind the root link lies a consistent installation.
  BuildTree(Links(L"root_target"), "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));
  // Opened by its real path the same tree is accepted, which shows that the refusal below comes
  // from the link and not from the content.
  ExpectState(Links(L"root_target"), kOk, "ok", "1.0.10");
  BuildTree(Links(L"releases_link"), "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));
  BuildTree(Links(L"bin_link"), "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));
  const struct {
    const wchar_t* root;
    const wchar_t* linked;
  } cases[] = {
      {L"root_link", L"root_link"},
      {L"empty_root_link", L"empty_root_link"},  // no pointer behind it
      {L"releases_link", L"releases_link\\releases"},
      {L"bin_link", L"bin_link\\bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    ExpectState(Links(c.root), kBad, "linked_folder");
    // The state must name the very folder that is the link, in the path form the caller used and
    // not the link's target. FindLinkedInstallFolder has to agree with it.
    EXPECT_EQ(InspectInstalledRelease(Links(c.root)).linked_folder, Links(c.linked));
    EXPECT_EQ(FindLinkedInstallFolder(Links(c.root)), Links(c.linked));
  }
  EXPECT_EQ(FindLinkedInstallFolder(Links(L"root_target")), L"");
}

// A file where the root, releases or bin folder belongs, read-only or not,
// is refused before the pointer is looked at: the core installer could only
// fail on it.
TEST(InspectInstalledRelease, AFileWhereALayoutFolderBelongsIsRefused) {
  const struct {
    const char* name;
    const wchar_t* folder;  // under the root; empty: the root itself
    bool read_only;
  } cases[] = {{"root", L"", false},
               {"read-only root", L"", true},
               {"releases", L"releases", false},
               {"read-only bin", L"bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::wstring root = dir / L"Velmora-Veridod";
    std::wstring file = root;
    // For the root cases nothing is built, so the file can take the root's own name. Otherwise a
    // complete installation comes first, and only the named folder is replaced.
    if (*c.folder != L'\0') {
      BuildTree(root, "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));
      file = root + L"\\" + c.folder;
      // BuildTree has made a real releases folder, and RemoveDirectoryW removes only empty ones,
      // so it is cleared from the inside out. It makes no bin folder, so that name is free
      // already.
      if (std::wstring(c.folder) == L"releases") {
        ASSERT_TRUE(DeleteFileW((file + L"\\v1.0.10\\release.json").c_str()));
        ASSERT_TRUE(RemoveDirectoryW((file + L"\\v1.0.10").c_str()));
        ASSERT_TRUE(RemoveDirectoryW(file.c_str()));
      }
    }
    ASSERT_TRUE(WriteTestFile(file, "not a folder"));
    if (c.read_only) {
      ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ExpectState(root, kBad, "file_for_folder");
    EXPECT_EQ(InspectInstalledRelease(root).file_for_folder, file);
    EXPECT_EQ(InspectInstalledRelease(root).linked_folder, L"");
    // Windows refuses to delete a read-only file, so the attribute is cleared before the TempDir
    // goes.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  TempDir plain;
  BuildTree(plain / L"root", "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));
  // This tree has no bin folder either: a folder that is missing is not reported as a file in its
  // place.
  EXPECT_EQ(FindFileForInstallFolder(plain / L"root"), L"");
}

TEST(InspectInstalledRelease, PointerHeldWithoutSharing) {
  TempDir dir;
  const std::wstring root = dir / L"root";
  BuildTree(root, "v1.0.9\n", L"v1.0.9", VersionJson("1.0.9"));
  // Share mode 0 makes every other attempt to open the file for reading fail until the handle is
  // closed.
  HANDLE held = CreateFileW((root + L"\\current-release.txt").c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ExpectState(root, kBad, "pointer_unreadable");
  CloseHandle(held);
  // The same tree is accepted once the handle is gone, so the result was about access and not
  // about content.
  ExpectState(root, kOk, "ok", "1.0.9");
}

TEST(InspectInstalledRelease, PointerThatIsAHardLink) {
  TempDir dir;
  const std::wstring root = dir / L"root";
  BuildTree(root, std::nullopt, L"v1.0.9", VersionJson("1.0.9"));
  const std::wstring elsewhere = dir / L"elsewhere.txt";
  ASSERT_TRUE(WriteTestFile(elsewhere, "v1.0.9\n"));
  ASSERT_TRUE(
      CreateHardLinkW((root + L"\\current-release.txt").c_str(), elsewhere.c_str(), nullptr));
  // The text read through the second name is a valid tag; the extra link alone makes the pointer
  // invalid.
  ExpectState(root, kBad, "pointer_invalid");
  ASSERT_TRUE(DeleteFileW(elsewhere.c_str()));  // one link left: now it is the pointer's own
  ExpectState(root, kOk, "ok", "1.0.9");
}

TEST(InspectInstalledRelease, ReleaseFolderThatIsADirectoryLink) {
  const std::wstring root = Links(L"release_link");
  BuildTree(root, "v1.0.10\n", L"v1.0.10", VersionJson("1.0.10"));  // written through the link
  // Makes sure the release folder is still a link after BuildTree, which would have made a plain
  // folder had the link been missing.
  ASSERT_TRUE(IsReparsePoint(root + L"\\releases\\v1.0.10"));
  ExpectState(root, kBad, "release_reparse");
}

TEST(InspectInstalledRelease, FileLinks) {
  TempDir dir;
  const std::wstring target = dir / L"target.txt";
  ASSERT_TRUE(WriteTestFile(target, "v1.0.9\n"));
  const std::wstring pointer_root = dir / L"pointer_root";
  BuildTree(pointer_root, std::nullopt, L"v1.0.9", VersionJson("1.0.9"));
  // MakeFileLink returns an empty string on success and otherwise the reason. Where file links
  // cannot be made, the whole test is skipped instead of failing.
  if (const std::string why = test::MakeFileLink(pointer_root + L"\\current-release.txt", target);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  ExpectState(pointer_root, kBad, "pointer_reparse_or_dir");

  const std::wstring json_target = dir / L"release.json";
  ASSERT_TRUE(WriteTestFile(json_target, VersionJson("1.0.9")));
  const std::wstring json_root = dir / L"json_root";
  // Without a release.json argument only the release folder is made, which leaves the file's name
  // free for the link.
  BuildTree(json_root, "v1.0.9\n", L"v1.0.9");
  // The first link worked, so a failure here is a real error and no longer a cause to skip.
  ASSERT_EQ(test::MakeFileLink(json_root + L"\\releases\\v1.0.9\\release.json", json_target), "");
  ExpectState(json_root, kBad, "release_reparse");
}

}  // namespace
}  // namespace vlm
