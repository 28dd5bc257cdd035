/*
 * Checks the conversion between UTF-8 and UTF-16 in both directions, and that malformed input on
 * either side becomes the replacement character U+FFFD instead of failing.
 */
#include "platform/text_encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(Utf8Conversion, RoundTripsAndReplacesInvalidSequences) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  // The last case passes its length, 3 + 1 + 6 = 10, because a plain literal would end at the NUL.
  const Case cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9", L"\u4e2d\u6587 \u00e9"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},  // a surrogate pair
      {std::string("nul\0inside", 10), std::wstring(L"nul\0inside", 10)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.utf8;
  }
  EXPECT_EQ(Utf8ToWide("\xFF"), L"\uFFFD");
  EXPECT_EQ(Utf8ToWide("a\xFF"
                       "b"),
            L"a\uFFFD"
            L"b");
  // Half a surrogate pair has no UTF-8 form; EF BF BD is U+FFFD.
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vlm
