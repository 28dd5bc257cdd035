/*
 * Exercises bounded reading, link-refusing writes, link detection and folder listing on real
 * files. Most tests build their files in a TempDir, while the directory link comes from a prepared
 * host folder that outlives the test. Refusals are checked from both sides: the call returns
 * false, and the output string, link or target is as it was before.
 */
#include "platform/file_helpers.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_encoding.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::ReadTestFile;
using test::TempDir;
using test::WriteTestFile;

// Host folder with "dir_link", a symlink to "dir_target" (tests/tools/make-host-links).
std::wstring DirLinks() { return test::HostPathToWindows(VLM_DIR_LINKS); }

// The i / 251 term keeps 64 KiB pieces from looking alike: i * 31 alone repeats every 256 bytes,
// but byte 65536 is 5 where byte 0 is 0. A piece read twice or out of order therefore shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
  return bytes;
}

TEST(ReadFileBounded, ReadsUpToTheCapAndRefusesMore) {
  struct Case {
    std::size_t size;
    std::uint64_t cap;
    bool read;
  };
  // The cap is inclusive: 100 bytes pass a cap of 100 and 101 do not. The sizes around 65536 test
  // the same edge at a larger size.
  const Case cases[] = {
      {0, 0, true},
      {0, 65536, true},
      {100, 100, true},
      {101, 100, false},
      {65536, 65536, true},
      {65537, 65536, false},
      {3 * 65536 + 17, 3 * 65536 + 17, true},  // several pieces
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::wstring path = dir / L"data.bin";
    const std::string bytes = Pattern(c.size);
    ASSERT_TRUE(WriteTestFile(path, bytes));
    // A start value that no case writes shows both results: a refused read must leave it, and a
    // successful read of an empty file must clear it.
    std::string out = "untouched";
    EXPECT_EQ(ReadFileBounded(path, out, c.cap), c.read) << c.size << " of " << c.cap;
    if (c.read) {
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 196625 bytes
      // of data.
      EXPECT_TRUE(out == bytes) << c.size;
    } else {
      EXPECT_EQ(out, "untouched") << c.size;
    }
  }
  std::string out = "untouched";
  EXPECT_FALSE(ReadFileBounded(dir / L"missing.bin", out, 100));
  // A directory is refused just as a missing file is, again without touching out.
  EXPECT_FALSE(ReadFileBounded(dir.path(), out, 100));
  EXPECT_EQ(out, "untouched");
}

TEST(WriteFileNoReparse, CreatesTruncatesAndWritesZeroBytes) {
  TempDir dir;
  const std::wstring path = dir / L"out.txt";
  std::string back;
  ASSERT_TRUE(WriteFileNoReparse(path, std::string("first, longer content")));
  ASSERT_TRUE(ReadTestFile(path, back));
  EXPECT_EQ(back, "first, longer content");

  // Shorter than the first content on purpose: without truncation the file would read "short,
  // longer content".
  ASSERT_TRUE(WriteFileNoReparse(path, std::string("short")));
  ASSERT_TRUE(ReadTestFile(path, back));
  EXPECT_EQ(back, "short");

  // A null pointer is accepted with a size of zero, and the existing content still has to go.
  ASSERT_TRUE(WriteFileNoReparse(path, nullptr, 0));
  ASSERT_TRUE(ReadTestFile(path, back));
  EXPECT_EQ(back, "");

  const std::wstring fresh = dir / L"empty.txt";
  ASSERT_TRUE(WriteFileNoReparse(fresh, "", 0));
  // Zero bytes must still create the file, so its existence is checked apart from its content.
  EXPECT_NE(GetFileAttributesW(fresh.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(ReadTestFile(fresh, back));
  EXPECT_EQ(back, "");
}

TEST(WriteFileNoReparse, RefusesADirectory) {
  TempDir dir;
  const std::wstring sub = dir / L"sub";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  EXPECT_FALSE(WriteFileNoReparse(sub, std::string("data")));
  // The refusal must not have replaced the directory with a file of that name.
  const DWORD attributes = GetFileAttributesW(sub.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(WriteFileNoReparse, RefusesADirectoryLinkAndLeavesItsTargetAlone) {
  const std::wstring link = DirLinks() + L"\\dir_link";
  const std::wstring target = DirLinks() + L"\\dir_target";
  // Written afresh on each run, since the host folder is not a TempDir; the entry count below
  // relies on this being the one file in the target.
  ASSERT_TRUE(WriteTestFile(target + L"\\keep.txt", "kept"));
  ASSERT_TRUE(IsReparsePoint(link));

  EXPECT_FALSE(WriteFileNoReparse(link, std::string("replacement")));
  EXPECT_TRUE(IsReparsePoint(link));
  std::string kept;
  ASSERT_TRUE(ReadTestFile(link + L"\\keep.txt", kept));  // still leads to the target
  EXPECT_EQ(kept, "kept");
  // The target is listed directly, not through the link, to show that the refused write left no
  // additional file there.
  WIN32_FIND_DATAW found = {};
  HANDLE search = FindFirstFileW((target + L"\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  int entries = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") ++entries;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileNoReparse, RefusesAFileLinkAndLeavesItsTargetAlone) {
  TempDir dir;
  const std::wstring target = dir / L"target.txt";
  const std::wstring link = dir / L"link.txt";
  ASSERT_TRUE(WriteTestFile(target, "kept"));
  // Where a file link cannot be made, MakeFileLink returns the reason and the test is skipped, not
  // failed.
  if (const std::string why = test::MakeFileLink(link, target); !why.empty()) GTEST_SKIP() << why;
  EXPECT_FALSE(WriteFileNoReparse(link, std::string("replacement")));
  EXPECT_TRUE(IsReparsePoint(link));
  std::string kept;
  // Read by the target's own path, so a write that had gone through the link would show here.
  ASSERT_TRUE(ReadTestFile(target, kept));
  EXPECT_EQ(kept, "kept");
}

TEST(IsReparsePoint, TellsLinksFromEverythingElse) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir / L"file.txt", "x"));
  EXPECT_TRUE(IsReparsePoint(DirLinks() + L"\\dir_link"));
  EXPECT_FALSE(IsReparsePoint(DirLinks() + L"\\dir_target"));
  EXPECT_FALSE(IsReparsePoint(dir.path()));
  EXPECT_FALSE(IsReparsePoint(dir / L"file.txt"));
  // A missing path needs its own case: INVALID_FILE_ATTRIBUTES has every bit set, so a bare mask
  // test would take it for a link.
  EXPECT_FALSE(IsReparsePoint(dir / L"missing"));
}

TEST(ListFolder, ListsWhatThePatternFindsWithoutDotsAndTellsPlainFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteTestFile(dir / L"install-1.log", "x"));
  ASSERT_TRUE(WriteTestFile(dir / L"other.txt", "x"));
  // A directory with a log file's name: it matches install-*.log, and only IsPlainFile tells it
  // from the real log.
  ASSERT_TRUE(CreateDirectoryW((dir / L"install-2.log").c_str(), nullptr));
  struct Case {
    std::wstring pattern;
    std::map<std::wstring, bool> plain_files;  // name: IsPlainFile
  };
  const Case cases[] = {
      {dir / L"*", {{L"install-1.log", true}, {L"other.txt", true}, {L"install-2.log", false}}},
      {dir / L"install-*.log", {{L"install-1.log", true}, {L"install-2.log", false}}},
      // A directory link is listed as the link it is.
      {DirLinks() + L"\\dir_*", {{L"dir_link", false}, {L"dir_target", false}}},
  };
  for (const Case& c : cases) {
    const std::optional<std::vector<FolderEntry>> entries = ListFolder(c.pattern);
    ASSERT_TRUE(entries.has_value()) << WideToUtf8(c.pattern);
    std::map<std::wstring, bool> found;
    // Whole maps are compared, so an unexpected entry such as "." or ".." fails the test just as a
    // missing one does.
    for (const FolderEntry& entry : *entries) found[entry.name] = entry.IsPlainFile();
    EXPECT_EQ(found, c.plain_files) << WideToUtf8(c.pattern);
  }
  // Nothing found, and no folder to search.
  for (const std::wstring& missing : {dir / L"none-*.log", dir / L"missing\\*"}) {
    EXPECT_FALSE(ListFolder(missing).has_value()) << WideToUtf8(missing);
  }
}

}  // namespace
}  // namespace vlm
