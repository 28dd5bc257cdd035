#include "messages/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(ShowableText, ControlsGetTheStandInAndLineBreaksBecomeWholeLines) {
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring shown;
  };
  const std::wstring nul(1, L'\0');
  const Case cases[] = {
      {"plain", L"✓ 已定位 Python 运行时：C:\\x00\\python.exe",
       L"✓ 已定位 Python 运行时：C:\\x00\\python.exe"},
      {"empty", L"", L""},
      {"NUL inside", L"abc" + nul + L"def", L"abc\uFFFDdef"},
      {"NUL at the end", L"abc" + nul, L"abc\uFFFD"},
      {"other C0 controls",
       L"a\x01\x07\x08\x0b\x0c\x1b\x1f"
       L"b",
       L"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb"},
      {"tab kept, DEL and U+0080 kept", L"a\tb\x7f\x80", L"a\tb\x7f\x80"},
      {"trailing LF", L"failed:  Could not verify signature.\n",
       L"failed:  Could not verify signature."},
      {"trailing breaks of every kind", L"x\r\n\n\r\r\n", L"x"},
      {"inner LF", L"a\nb", L"a\r\nb"},
      {"inner CR", L"a\rb", L"a\r\nb"},
      {"inner CR LF", L"a\r\nb", L"a\r\nb"},
      {"LF CR is two breaks", L"a\n\rb", L"a\r\n\r\nb"},
      {"CR CR LF is two breaks", L"a\r\r\nb", L"a\r\n\r\nb"},
      {"leading break kept", L"\nTraceback", L"\r\nTraceback"},
      {"only breaks", L"\r\n\n", L""},
      {"a break after a control", L"a\x01\nb\n", L"a\uFFFD\r\nb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowableText(c.text), c.shown);
    // Once whole, a text stays as it is.
    EXPECT_EQ(ShowableText(c.shown), c.shown);
  }
}

}  // namespace
}  // namespace vlm
