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
      {"tab and DEL kept", L"a\tb\x7f", L"a\tb\x7f"},
      {"C1 controls, NEL included", L"a\u0080\u0085\u009f\u00a0b", L"a\uFFFD\uFFFD\uFFFD\u00a0b"},
      // Shown as "请下载exe.jpg 后重试" if the override reached the control.
      {"override and pop", L"请下载 \u202egpj.exe\u202c 后重试",
       L"请下载 \uFFFDgpj.exe\uFFFD 后重试"},
      {"every bidirectional control",
       L"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
       L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"their neighbours kept", L"\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a",
       L"\u061b\u061d\u200d\u2010\u2027\u202f\u2065\u206a"},
      {"outside the BMP kept", L"a\U0001F600b", L"a\U0001F600b"},
      {"line and paragraph separators", L"a\u2028b\u2029c", L"a\r\nb\r\nc"},
      {"CR before a separator is two breaks", L"a\r\u2028b", L"a\r\n\r\nb"},
      {"trailing separators", L"x\u2028\r\n\u2029", L"x"},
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
