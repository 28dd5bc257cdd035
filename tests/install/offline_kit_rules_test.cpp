/*
 * Checks the rules of an offline kit on values in memory alone, without touching a disk. Folder
 * contents are hand-made entries, and the expected answer is the first name that does not belong,
 * or an empty string. The description is checked in both directions: its written text is compared
 * byte for byte and then parsed back, and a table of near misses must be refused. Both directions
 * share the two digests, so a change of the text format has to be made in the writer, the parser
 * and these literals together.
 */
#include "install/offline_kit_rules.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// 64 lower-case hex digits, the only digest form the parser takes: the refusal table tries 63
// digits and 64 upper-case ones. kDigestB differs from it, so a mix-up of two records shows.
const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(OfflineKit, FixedNamesAndTheirTemporaries) {
  EXPECT_EQ(KitFileName(KitFile::kBaseSetup), L"Velmora-1.7.20-win64-setup.exe");
  EXPECT_EQ(KitFileName(KitFile::kReleaseArchive), L"veridod-release.tar.gz");
  EXPECT_EQ(KitFileName(KitFile::kReleaseSignature), L"veridod-release.tar.gz.sig");
  EXPECT_EQ(KitFileName(KitFile::kWizard), L"Velmora-Veridod-Installer-v1.0.10-win64.exe");
  EXPECT_EQ(KitFileName(KitFile::kDescription), L"veridod-kit.txt");
  // A temporary is the full name plus ".partial", so "tar.gz" stays in it.
  EXPECT_EQ(KitTemporaryName(KitFile::kReleaseArchive), L"veridod-release.tar.gz.partial");
}

TEST(OfflineKit, AFolderMayHoldOnlyTheKitsOwnPlainFiles) {
  struct Case {
    const char* what;
    // An entry given by name alone is a plain file; the two flags after the name mark a folder and
    // a link, in that order.
    std::vector<KitFolderEntry> entries;
    // The name FirstForeignKitEntry must return; empty means that nothing in the folder is
    // foreign.
    std::wstring refused;
  };
  const Case cases[] = {
      {"empty", {}, L""},
      {"a whole kit with a temporary left",
       {{L"Velmora-1.7.20-win64-setup.exe"},
        {L"veridod-release.tar.gz"},
        {L"veridod-release.tar.gz.sig"},
        {L"Velmora-Veridod-Installer-v1.0.10-win64.exe"},
        {L"veridod-kit.txt"},
        {L"veridod-release.tar.gz.partial"}},
       L""},
      {"names in another letter case", {{L"VERIDOD-RELEASE.TAR.GZ"}, {L"Veridod-Kit.TXT"}}, L""},
      {"a user's file", {{L"veridod-kit.txt"}, {L"notes.docx"}}, L"notes.docx"},
      {"a folder under a kit name",
       {{L"veridod-release.tar.gz", true, false}},
       L"veridod-release.tar.gz"},
      {"a link under a kit name", {{L"veridod-kit.txt", false, true}}, L"veridod-kit.txt"},
      {"a sub-folder", {{L"old", true, false}}, L"old"},
      {"a near name", {{L"veridod-release.tar.gz.bak"}}, L"veridod-release.tar.gz.bak"},
      {"a temporary of a temporary",
       {{L"veridod-kit.txt.partial.partial"}},
       L"veridod-kit.txt.partial.partial"},
      {"the first refusal in order", {{L"a.txt"}, {L"b.txt"}}, L"a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FirstForeignKitEntry(c.entries), c.refused);
  }
  // Classification sees the name alone, so the folder and link cases above can only be refused by
  // FirstForeignKitEntry.
  EXPECT_EQ(ClassifyKitEntry(L"veridod-kit.txt"), KitEntry::kKitFile);
  EXPECT_EQ(ClassifyKitEntry(L"veridod-kit.txt.partial"), KitEntry::kTemporary);
  EXPECT_EQ(ClassifyKitEntry(L"desktop.ini"), KitEntry::kForeign);
}

TEST(OfflineKit, TheDescriptionReadsBackAsItWasWritten) {
  KitDescription written;
  written.release_version = "1.0.10";
  // Size 0 is valid and written as "0", although a leading zero as in "012" is refused further
  // down.
  written.files = {{"Velmora-1.7.20-win64-setup.exe", 123456, kDigestA},
                   {"veridod-release.tar.gz", 0, kDigestB}};
  const std::string text = KitDescriptionText(written);
  // Pins the field order digest, size, name and a CR LF after each line, the last one included.
  EXPECT_EQ(text, "Velmora-Veridod offline kit 1\r\nrelease 1.0.10\r\nfile " + kDigestA +
                      " 123456 Velmora-1.7.20-win64-setup.exe\r\nfile " + kDigestB +
                      " 0 veridod-release.tar.gz\r\n");
  KitDescription read;
  ASSERT_TRUE(ParseKitDescription(text, read));
  EXPECT_EQ(read.release_version, "1.0.10");
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].name, "Velmora-1.7.20-win64-setup.exe");
  EXPECT_EQ(read.files[0].size, 123456u);
  EXPECT_EQ(read.files[0].sha256, kDigestA);
  const KitFileRecord* archive = FindKitFileRecord(read, "veridod-release.tar.gz");
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->sha256, kDigestB);
  // The lookup compares whole names: the archive's name is a prefix of the signature's, yet no
  // record is found.
  EXPECT_EQ(FindKitFileRecord(read, "veridod-release.tar.gz.sig"), nullptr);

  // Line feeds alone, as an editor may leave them.
  KitDescription unix_lines;
  // A description without file lines is valid too, so a refusal of the longer cases below comes
  // from what follows the head.
  EXPECT_TRUE(ParseKitDescription("Velmora-Veridod offline kit 1\nrelease 1.0.11\n", unix_lines));
  EXPECT_EQ(unix_lines.release_version, "1.0.11");
  EXPECT_TRUE(unix_lines.files.empty());
}

TEST(OfflineKit, AnythingElseIsNoDescription) {
  const std::string head = "Velmora-Veridod offline kit 1\r\nrelease 1.0.10\r\n";
  // A well-formed line; cutting its last 2 characters, the CR LF, gives the case of an unended
  // line.
  const std::string file = "file " + kDigestA + " 12 veridod-release.tar.gz\r\n";
  // Each text departs from the format in one respect. The size 99999999999999999999 does not fit
  // in 64 bits, whose largest value is 18446744073709551615, so it must be refused and not
  // wrapped.
  const std::string cases[] = {
      "",
      "Velmora-Veridod offline kit 2\r\nrelease 1.0.10\r\n",
      "Velmora-Veridod offline kit 1\r\n",                     // no release line
      "Velmora-Veridod offline kit 1\r\nrelease 1.0\r\n",      // not X.Y.Z
      "Velmora-Veridod offline kit 1\r\nrelease v1.0.10\r\n",  // a tag, not a version
      head + file.substr(0, file.size() - 2),                  // the last line not ended
      head + "file " + std::string(64, 'A') + " 12 veridod-release.tar.gz\r\n",  // upper case
      head + "file " + std::string(63, 'a') + " 12 veridod-release.tar.gz\r\n",
      head + "file " + kDigestA + " -1 veridod-release.tar.gz\r\n",
      head + "file " + kDigestA + " 012 veridod-release.tar.gz\r\n",
      head + "file " + kDigestA + " 99999999999999999999 veridod-release.tar.gz\r\n",
      head + "file " + kDigestA + "  12 veridod-release.tar.gz\r\n",
      head + "file " + kDigestA + " 12 ..\\..\\evil.exe\r\n",  // not a kit name
      head + "file " + kDigestA + " 12\r\n",
      head + file + file,  // a name twice
      head + "size 12\r\n",
      head + "\r\n",
      head + "release 1.0.11\r\n",
  };
  for (const std::string& text : cases) {
    KitDescription description;
    // A refused text must leave the output as it was, even when its release line was good and the
    // fault comes later, as in the head followed by "size 12".
    description.release_version = "untouched";
    EXPECT_FALSE(ParseKitDescription(text, description)) << text;
    EXPECT_EQ(description.release_version, "untouched");
  }
}

}  // namespace
}  // namespace vlm
