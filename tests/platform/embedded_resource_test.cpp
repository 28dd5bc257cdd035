/*
 * Checks that the extractor script built into the program equals its source file byte for byte,
 * both as returned in memory and as written to disk, and that a directory link is refused as the
 * destination.
 */
#include "platform/embedded_resource.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/wine_test_support.h"

namespace vlm {
namespace {

// Host folder with "dir_link", a symlink to "dir_target" (tests/tools/make-host-links).
std::wstring DirLinks() { return test::HostPathToWindows(VLM_DIR_LINKS); }

TEST(ExtractEmbeddedExtractor, GivesTheScriptByteForByte) {
  std::string script;
  ASSERT_TRUE(test::ReadTestFile(
      test::HostPathToWindows(VLM_SOURCE_DIR "/src/resources/safe_extract.py"), script));
  ASSERT_FALSE(script.empty());

  // The old content shows that the call replaces the string and does not append to it.
  std::string embedded = "old";
  ASSERT_TRUE(ExtractEmbeddedExtractor(L"", &embedded));
  EXPECT_TRUE(embedded == script) << embedded.size() << " vs " << script.size() << " bytes";

  test::TempDir dir;
  const std::wstring path = dir / L"safe_extract.py";
  ASSERT_TRUE(ExtractEmbeddedExtractor(path));
  std::string written;
  ASSERT_TRUE(test::ReadTestFile(path, written));
  EXPECT_TRUE(written == script);

  EXPECT_FALSE(ExtractEmbeddedExtractor(DirLinks() + L"\\dir_link"));
}

}  // namespace
}  // namespace vlm
