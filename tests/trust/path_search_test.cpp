/*
 * Checks the text helpers of the PATH search on literal strings: splitting the variable,
 * recognising the store alias folder and lowering ASCII letters.
 */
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
  // Nothing is trimmed, unquoted or expanded: blanks and quotes stay part of the folder name.
  EXPECT_EQ(SplitPathVariable(L" C:\\a ;\"C:\\b\";%X%"),
            (Pieces{L" C:\\a ", L"\"C:\\b\"", L"%X%"}));
  EXPECT_EQ(SplitPathVariable(L"C:\\a;C:\\a"), (Pieces{L"C:\\a", L"C:\\a"}));
}

TEST(NamesStoreAliasFolder, MatchesAnyCaseAnywhere) {
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:\\USERS\\U\\APPDATA\\LOCAL\\MICROSOFT\\WINDOWSAPPS\\"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"D:\\elsewhere\\windowsapps\\sub"));
  EXPECT_TRUE(NamesStoreAliasFolder(L"C:/Users/u/AppData/Local/Microsoft/WindowsApps"));
  // The name has to begin right after a separator but may go on, so "\WindowsAppsX" counts and
  // "\MyWindowsApps" does not.
  EXPECT_TRUE(NamesStoreAliasFolder(L"D:\\WindowsAppsX"));
  EXPECT_FALSE(NamesStoreAliasFolder(L"C:\\Python312"));
  EXPECT_FALSE(NamesStoreAliasFolder(L"C:\\MyWindowsApps"));
}

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  // A lowering that knows Unicode would also change the two letters outside ASCII.
  EXPECT_EQ(AsciiLower(std::wstring_view(L"C:\\PyThon\u00C4\u0130Z")), L"c:\\python\u00C4\u0130z");
  EXPECT_EQ(AsciiLower(std::string_view("GitHub.COM")), "github.com");
}

}  // namespace
}  // namespace vlm
