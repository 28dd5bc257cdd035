/*
 * Exercises, on literal values alone, the rules that turn two folder snapshots into a list of
 * changed files, write and read the text record of installed files, merge two such records, and
 * derive folders, a size and a date from them. Snapshot paths are wide strings, while record paths
 * are byte strings. The tests share just the two digest constants, so they can run in any order.
 * Several expectations index results by position, which makes the output order part of what is
 * checked.
 */
#include "install/inventory_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vlm {
namespace {

// Both have the shape the parser accepts, 64 lower-case hex digits, and they differ so that a test
// can tell which entry a digest came from.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(InventoryRules, NewAndChangedFilesFromTwoSnapshots) {
  // A difference in either number counts as a change: the launcher differs in the first (5 to 6),
  // touched.txt only in the second (10 to 11). kept.txt matches in both and must not be reported.
  const TreeSnapshot before = {
      {L"kept.txt", {3, 10}}, {L"bin\\vlm_launcher.py", {5, 10}}, {L"touched.txt", {3, 10}}};
  const TreeSnapshot after = {{L"kept.txt", {3, 10}},
                              {L"bin\\vlm_launcher.py", {6, 10}},
                              {L"touched.txt", {3, 11}},
                              {L"releases\\v1.0.10\\release.json", {20, 12}}};
  const std::vector<ChangedFile> changed = NewOrChangedFiles(before, after);
  // Results come in path order, and `created` is true only for the path absent from `before`.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].path, L"bin\\vlm_launcher.py");
  EXPECT_FALSE(changed[0].created);
  EXPECT_EQ(changed[1].path, L"releases\\v1.0.10\\release.json");
  EXPECT_TRUE(changed[1].created);
  EXPECT_EQ(changed[2].path, L"touched.txt");
  EXPECT_FALSE(changed[2].created);
}

TEST(InventoryRules, TheRecordReadsBackAsWritten) {
  // The second entry covers the edge values: a size of 0 and a path with non-ASCII UTF-8 bytes,
  // which must not stop the record from being read.
  const std::vector<InventoryEntry> entries = {
      {true, InventoryFolder::kInstallRoot, 20, kDigestA, "releases\\v1.0.10\\release.json"},
      {false, InventoryFolder::kBaseProduct, 0, kDigestB, "skills\\\xe4\xbf\xa1\xe7\xae\xb1.md"},
  };
  const std::string text = FormatInventory(entries);
  EXPECT_EQ(text.substr(0, text.find('\n')), "vlm-installed-files 1");
  std::vector<InventoryEntry> read;
  ASSERT_TRUE(ParseInventory(text, read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].path, entries[0].path);
  EXPECT_TRUE(read[0].created);
  EXPECT_EQ(read[0].size, 20u);
  EXPECT_EQ(read[1].folder, InventoryFolder::kBaseProduct);
  EXPECT_FALSE(read[1].created);
  EXPECT_EQ(read[1].sha256, kDigestB);
}

// Whatever wrote a record, an uninstall forms no path from it that leaves
// its folder, and reads nothing of a record that is not whole.
TEST(InventoryRules, BrokenRecordsAreRefusedWhole) {
  const std::string header = "vlm-installed-files 1\n";
  // Five tab-separated fields (kind, folder, size, digest, path) closed by a line feed. The final
  // line end is required, so a record cut off in its last line is refused.
  const std::string good = "created\tinstall\t3\t" + kDigestA + "\tbin\\a.py\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other header", "vlm-installed-files 2\n" + good},
      {"no final line end", header + good.substr(0, good.size() - 1)},
      {"parent piece", header + "created\tinstall\t3\t" + kDigestA + "\t..\\x.dll\n"},
      {"absolute", header + "created\tinstall\t3\t" + kDigestA + "\tC:\\Windows\\x.dll\n"},
      {"rooted", header + "created\tinstall\t3\t" + kDigestA + "\t\\Windows\\x.dll\n"},
      {"slash", header + "created\tinstall\t3\t" + kDigestA + "\tbin/../../x\n"},
      {"empty piece", header + "created\tinstall\t3\t" + kDigestA + "\tbin\\\\x\n"},
      {"dot piece", header + "created\tinstall\t3\t" + kDigestA + "\t.\\x\n"},
      {"stream", header + "created\tinstall\t3\t" + kDigestA + "\tx:stream\n"},
      {"upper-case digest", header + "created\tinstall\t3\t" + std::string(64, 'A') + "\tx\n"},
      {"short digest", header + "created\tinstall\t3\t" + std::string(63, 'a') + "\tx\n"},
      {"negative size", header + "created\tinstall\t-3\t" + kDigestA + "\tx\n"},
      {"other kind", header + "removed\tinstall\t3\t" + kDigestA + "\tx\n"},
      {"other folder", header + "created\tsystem\t3\t" + kDigestA + "\tx\n"},
      {"missing field", header + "created\tinstall\t3\tx\n"},
      {"a file twice", header + good + good},
      {"CR LF", "vlm-installed-files 1\r\n" + good},
  };
  for (const auto& c : cases) {
    // Starts with one placeholder entry, so a refused parse that cleared or appended to the output
    // would show as a size other than 1.
    std::vector<InventoryEntry> read = {{}};
    EXPECT_FALSE(ParseInventory(c.text, read)) << c.name;
    EXPECT_EQ(read.size(), 1u) << c.name << ": left alone";
  }
  // The header alone is a whole record with no entries, unlike the empty text refused above.
  std::vector<InventoryEntry> read;
  EXPECT_TRUE(ParseInventory(header, read));
  EXPECT_TRUE(read.empty());
}

TEST(InventoryRules, ALaterRunReplacesItsFilesAndACreatedFileStaysCreated) {
  const std::vector<InventoryEntry> earlier = {
      {true, InventoryFolder::kInstallRoot, 3, kDigestA, "bin\\vlm_launcher.py"},
      {true, InventoryFolder::kInstallRoot, 3, kDigestA, "releases\\v1.0.9\\release.json"},
      {false, InventoryFolder::kBaseProduct, 4, kDigestA, "skills.json"},
  };
  const std::vector<InventoryEntry> later = {
      {false, InventoryFolder::kInstallRoot, 5, kDigestB, "bin\\vlm_launcher.py"},
      {true, InventoryFolder::kInstallRoot, 6, kDigestB, "releases\\v1.0.10\\release.json"},
      {false, InventoryFolder::kBaseProduct, 7, kDigestB, "skills.json"},
  };
  // Three and three entries with two files in common give four. Size and digest come from the
  // later run, but `created` stays true once the earlier run set it. The 1.0.9 file is kept
  // although the later run lacks it. Paths sort as text, so v1.0.10 precedes v1.0.9.
  const std::vector<InventoryEntry> merged = MergeInventory(earlier, later);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].path, "bin\\vlm_launcher.py");
  EXPECT_TRUE(merged[0].created) << "created by the first run, rewritten by the second";
  EXPECT_EQ(merged[0].sha256, kDigestB);
  EXPECT_EQ(merged[1].path, "releases\\v1.0.10\\release.json");
  EXPECT_EQ(merged[2].path, "releases\\v1.0.9\\release.json");
  EXPECT_EQ(merged[3].path, "skills.json");
  EXPECT_FALSE(merged[3].created) << "there before the first run";
  EXPECT_EQ(merged[3].size, 7u);
}

TEST(InventoryRules, FoldersComeDeepestFirstAndNeverTheRoot) {
  const std::vector<std::string> folders =
      FoldersBottomUp({"releases\\v1.0.10\\installer\\entry.py", "releases\\v1.0.10\\release.json",
                       "bin\\vlm_launcher.py", "current-release.txt"});
  // Children precede parents because a directory must be empty before it can be removed. Folders
  // of equal depth are in name order, one shared by several files appears once, and
  // current-release.txt adds none since it lies directly in the root.
  const std::vector<std::string> expected = {"releases\\v1.0.10\\installer", "releases\\v1.0.10",
                                             "bin", "releases"};
  EXPECT_EQ(folders, expected);
}

TEST(InventoryRules, EntryValues) {
  const std::vector<InventoryEntry> entries = {
      {true, InventoryFolder::kInstallRoot, 1000, kDigestA, "a"},
      {true, InventoryFolder::kInstallRoot, 1000, kDigestA, "b"},
  };
  // The second argument is added in bytes before rounding up: 2000 + 48 = 2048 is exactly 2 KiB,
  // and one byte more gives 3.
  EXPECT_EQ(EstimatedSizeKiB(entries, 48), 2u);
  EXPECT_EQ(EstimatedSizeKiB(entries, 49), 3u);
  EXPECT_EQ(EstimatedSizeKiB({}, 0), 0u);
  // 2^50 bytes are 2^40 KiB, too many for 32 bits, so the result stops at the maximum instead of
  // wrapping round to a small number.
  EXPECT_EQ(EstimatedSizeKiB({{true, InventoryFolder::kInstallRoot, 1ull << 50, kDigestA, "a"}}, 0),
            0xFFFFFFFFu);
  // Month and day are padded to two digits, so the text is eight characters for both dates.
  EXPECT_EQ(InstallDateText(2027, 1, 4), L"20270104");
  EXPECT_EQ(InstallDateText(2026, 12, 19), L"20261219");
}

}  // namespace
}  // namespace vlm
