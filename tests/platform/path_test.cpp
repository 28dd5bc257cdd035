/*
 * Checks the path helpers as pure text functions on tables of strings; no path here has to exist.
 * Both kinds of slash are tried, along with the forms that look absolute but depend on the current
 * drive or folder. Failed table cases are reported by their index.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(RootLength, EndsAtTheDriveRootOrAfterTheShareName) {
  struct Case {
    const wchar_t* path;
    std::size_t root;
  };
  const Case cases[] = {
      {L"C:\\", 3},
      {L"c:/dir\\file", 3},
      {L"\\\\server\\share\\dir", 14},
      {L"//server/share", 14},
      {L"\\\\server", 8},
      {L"C:", 0},
      {L"C:dir", 0},
      {L"\\dir", 0},
      {L"dir\\file", 0},
      {L"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RootLength(c.path), c.root) << "case " << (&c - cases);
  }
}

// A drive needs a letter, a colon and a separator; otherwise two separators must be followed by a
// name, so a third separator in a row is refused. Quotes and leading blanks are not stripped
// first, and make the piece not absolute.
TEST(IsAbsolutePathPiece, AcceptsOnlyDriveRootsAndRootNames) {
  struct Case {
    const wchar_t* piece;
    bool absolute;
  };
  const Case cases[] = {
      {L"C:\\Python", true},
      {L"c:/Python", true},
      {L"C:\\", true},
      {L"\\\\server\\share\\py", true},
      {L"//server/share", true},
      {L"\\\\?\\C:\\py", true},
      {L"\\\\.\\pipe", true},
      {L"C:", false},
      {L"C:py", false},
      {L"\\py", false},
      {L"/py", false},
      {L"\\\\\\x", false},
      {L".", false},
      {L"..\\py", false},
      {L"py", false},
      {L"\"C:\\py\"", false},
      {L" C:\\py", false},
      {L"1:\\py", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePathPiece(c.piece), c.absolute) << "case " << (&c - cases);
  }
}

TEST(StripTrailingSeparators, KeepsDriveRoots) {
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a\\\\"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a/"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\"), L"C:\\");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L""), L"");
}

// The prefix goes only when a drive letter and colon follow, and then a separator or the end. A
// bare drive gains a backslash so that it names the root. Share, volume and malformed forms come
// back unchanged, and the slashes after the drive are kept as written.
TEST(DevicePathToDrivePath, GivesThePlainDrivePath) {
  struct Case {
    const wchar_t* path;
    const wchar_t* drive_path;
  };
  const Case cases[] = {
      {L"\\\\?\\C:\\", L"C:\\"},
      {L"\\\\?\\C:", L"C:\\"},
      {L"\\\\.\\C:\\", L"C:\\"},
      {L"\\\\.\\c:", L"c:\\"},
      {L"//?/C:/", L"C:/"},
      {L"//./C:", L"C:\\"},
      {L"\\\\?\\C:\\Python\\", L"C:\\Python\\"},
      {L"/\\?/D:\\a/b", L"D:\\a/b"},
      {L"\\\\?\\C:x", L"\\\\?\\C:x"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\?\\Volume{0}\\", L"\\\\?\\Volume{0}\\"},
      {L"\\\\?\\1:\\", L"\\\\?\\1:\\"},
      {L"\\\\x\\C:\\", L"\\\\x\\C:\\"},
      {L"\\\\?\\", L"\\\\?\\"},
      {L"C:\\", L"C:\\"},
      {L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DevicePathToDrivePath(c.path), c.drive_path) << "case " << (&c - cases);
  }
}

// An empty folder stands for a failed lookup or no folder; joining it would give \Velmora-Veridod,
// a path at the root of the current drive.
TEST(Under, JoinsWithABackslashAndKeepsAnEmptyFolderEmpty) {
  EXPECT_EQ(Under(L"C:\\Users\\u", L"Velmora-Veridod"), L"C:\\Users\\u\\Velmora-Veridod");
  EXPECT_EQ(Under(L"C:\\a", L"b\\c.txt"), L"C:\\a\\b\\c.txt");
  EXPECT_EQ(Under(L"", L"Velmora-Veridod"), L"");
}

}  // namespace
}  // namespace vlm
