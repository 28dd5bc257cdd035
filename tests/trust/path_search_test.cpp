#include "trust/path_search.h"

#include <gtest/gtest.h>

#include "platform/ascii_lower.h"

namespace vlm {
namespace {

TEST(SplitPathVariable, DropsEmptyPiecesAndKeepsTheRestLiterally) {
  using Pieces = std::vector<std::wstring>;
  EXPECT_EQ(SplitPathVariable(L""), Pieces{});
  EXPECT_EQ(SplitPathVariable(L";;;"), Pieces{});
  EXPECT_EQ(SplitPathVariable(L"C:\\a"), (Pieces{L"C:\\a"}));
  EXPECT_EQ(SplitPathVariable(L";C:\\a;;C:\\b;"), (Pieces{L"C:\\a", L"C:\\b"}));
  EXPECT_EQ(SplitPathVariable(L" C:\\a ;\"C:\\b\";%X%"),
            (Pieces{L" C:\\a ", L"\"C:\\b\"", L"%X%"}));
  EXPECT_EQ(SplitPathVariable(L"C:\\a;C:\\a"), (Pieces{L"C:\\a", L"C:\\a"}));
}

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

TEST(NamesStoreAliasFolder, MatchesAnyCaseAnywhere) {
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:\\USERS\\U\\APPDATA\\LOCAL\\MICROSOFT\\WINDOWSAPPS\\"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"D:\\elsewhere\\windowsapps\\sub"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:/Users/u/AppData/Local/Microsoft/WindowsApps"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"D:\\WindowsAppsX"));
  EXPECT_FALSE(NamesStoreAliasFolder(L"C:\\Python312"));
  EXPECT_FALSE(NamesStoreAliasFolder(L"C:\\MyWindowsApps"));
}

TEST(StripTrailingSeparators, KeepsDriveRoots) {
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a\\\\"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a/"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\"), L"C:\\");
  EXPECT_EQ(StripTrailingSeparators(L"C:\\a"), L"C:\\a");
  EXPECT_EQ(StripTrailingSeparators(L""), L"");
}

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

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower(std::wstring_view(L"C:\\PyThon\u00C4\u0130Z")), L"c:\\python\u00C4\u0130z");
  EXPECT_EQ(AsciiLower(std::string_view("GitHub.COM")), "github.com");
}

}  // namespace
}  // namespace vlm
