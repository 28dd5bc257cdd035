/*
 * Derives both product layouts from one made-up LocalAppData folder and compares the results with
 * literal paths, then does the same with an empty folder. The empty case matters because an empty
 * base must stay empty through each derivation, instead of turning into a path such as "\releases"
 * that starts at the root of the current drive.
 */
#include "state/product_layout.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(ProductLayoutFor, FormsEveryPathFromTheLocalAppDataFolder) {
  const ProductLayout layout = ProductLayoutFor(L"C:\\Users\\u\\AppData\\Local");
  EXPECT_EQ(layout.base.directory, L"C:\\Users\\u\\AppData\\Local\\Programs\\Velmora");
  EXPECT_EQ(layout.base.program, L"C:\\Users\\u\\AppData\\Local\\Programs\\Velmora\\Velmora.exe");
  EXPECT_EQ(layout.base.python,
            L"C:\\Users\\u\\AppData\\Local\\Programs\\Velmora\\python\\python.exe");
  EXPECT_EQ(layout.install.root, L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod");
  EXPECT_EQ(layout.install.releases, L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod\\releases");
  EXPECT_EQ(layout.install.pointer,
            L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod\\current-release.txt");
  EXPECT_EQ(layout.install.bin, L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod\\bin");
  EXPECT_EQ(layout.install.launcher,
            L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod\\bin\\vlm_launcher.py");
  const std::wstring release = ReleaseFolder(layout.install, L"v1.0.10");
  EXPECT_EQ(release, L"C:\\Users\\u\\AppData\\Local\\Velmora-Veridod\\releases\\v1.0.10");
  EXPECT_EQ(ReleaseMetadataFile(release), release + L"\\release.json");
}

TEST(ProductLayoutFor, AnEmptyFolderGivesEmptyPaths) {
  const ProductLayout layout = ProductLayoutFor(L"");
  // The fields are listed by hand, so a path added to either layout is covered here only once it
  // is added to this list.
  for (const std::wstring* path :
       {&layout.base.directory, &layout.base.program, &layout.base.python, &layout.install.root,
        &layout.install.releases, &layout.install.pointer, &layout.install.bin,
        &layout.install.launcher}) {
    EXPECT_EQ(*path, L"");
  }
  EXPECT_EQ(BaseProductLayoutAt(L"").python, L"");
  // Emptiness has to win over text that is not empty: the tag must not make a relative folder, nor
  // the file name a "\release.json".
  EXPECT_EQ(ReleaseMetadataFile(ReleaseFolder(InstallLayoutAt(L""), L"v1.0.10")), L"");
}

}  // namespace
}  // namespace vlm
