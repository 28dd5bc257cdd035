/*
 * Checks that ShowableText makes text from outside fit to be shown, by exact comparison of its
 * results. One table pairs each input with the expected output, and one loop runs the rows, then
 * feeds single-line results back in to see that they no longer change. The rows cover characters
 * replaced by U+FFFD, close neighbours that must survive, and line breaks, which become CR LF plus
 * two spaces, or go when they end the text.
 */
#include "messages/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(ShowableText, ControlsGetTheStandInAndLineBreaksBecomeWholeLines) {
  // The whole result is compared, so a row fails when a character is dropped instead of replaced,
  // and also when a replaced range reaches one character too far.
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring shown;
  };
  // Built by count, because a string made from a plain wide literal ends at its first NUL: the
  // text after it would be lost and the NUL rows would test nothing.
  const std::wstring nul(1, L'\0');
  const std::wstring high(1, static_cast<wchar_t>(0xD83D));
  const std::wstring low(1, static_cast<wchar_t>(0xDE00));
  // CR LF counts as one break, any other CR or LF as one each: "a\r\r\nb" holds a CR and then a CR
  // LF, so an indented empty line comes before the b. A hex escape takes every hex digit that
  // follows, so the row of C0 controls must close its literal before the "b".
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
      {"tab kept, DEL replaced", L"a\tb\x7f", L"a\tb\uFFFD"},
      {"C1 controls, NEL included", L"a\u0080\u0085\u009f\u00a0b", L"a\uFFFD\uFFFD\uFFFD\u00a0b"},
      // Shown as "请下载exe.jpg 后重试" if the override reached the control.
      {"override and pop", L"请下载 \u202egpj.exe\u202c 后重试",
       L"请下载 \uFFFDgpj.exe\uFFFD 后重试"},
      {"every bidirectional control",
       L"\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069",
       L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // "安装成功" with nothing visible between or after its characters.
      {"every zero-width and invisible format character",
       L"安\u200b装\u200c成\u200d功\u2060\u2061\u2062\u2063\u2064\ufeff",
       L"安\uFFFD装\uFFFD成\uFFFD功\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"their neighbours kept", L"\u061b\u061d\u200a\u2010\u2027\u202f\u205f\ufefe",
       L"\u061b\u061d\u200a\u2010\u2027\u202f\u205f\ufefe"},
      // Format characters and fillers that show nothing either.
      {"soft hyphen, vowel separator, deprecated formats, annotations",
       L"a\u00adb\u180ec\u206a\u206b\u206c\u206d\u206e\u206fd\ufff9\ufffa\ufffbe",
       L"a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFDe"},
      {"grapheme joiner, variation selectors, Hangul fillers",
       L"a\u034fb\u180bc\ufe00\ufe0fd\u115f\u1160\u3164\uffa0e",
       L"a\uFFFDb\uFFFDc\uFFFD\uFFFDd\uFFFD\uFFFD\uFFFD\uFFFDe"},
      // One stand-in for each character, a pair of units on Windows.
      {"tag characters and the selectors beyond the BMP",
       L"x\U000E0000\U000E0001\U000E0041\U000E007Fy\U000E0100\U000E01EFz",
       L"x\uFFFD\uFFFD\uFFFD\uFFFDy\uFFFD\uFFFDz"},
      {"an emoji's selector goes, the emoji stays", L"\u2764\ufe0f ok", L"\u2764\uFFFD ok"},
      {"the fillers' and selectors' neighbours kept",
       L"\u00ac\u00ae\u034e\u0350\u115e\u1161\u180a\u3163\u3165\ufdff\ufe10\uffa1\ufffc",
       L"\u00ac\u00ae\u034e\u0350\u115e\u1161\u180a\u3163\u3165\ufdff\ufe10\uffa1\ufffc"},
      {"outside the BMP kept", L"a\U0001F600b\U000E1000\U0001D172",
       L"a\U0001F600b\U000E1000\U0001D172"},
      {"a surrogate pair kept", L"a" + high + low + L"b", L"a" + high + low + L"b"},
      {"a lone high surrogate", L"a" + high + L"b", L"a\uFFFDb"},
      {"a lone high surrogate at the end", L"a" + high, L"a\uFFFD"},
      {"a lone low surrogate", L"a" + low + L"b", L"a\uFFFDb"},
      {"pairs in the wrong order", low + high + L"x", L"\uFFFD\uFFFDx"},
      {"line and paragraph separators", L"a\u2028b\u2029c", L"a\r\n  b\r\n  c"},
      {"CR before a separator is two breaks", L"a\r\u2028b", L"a\r\n  \r\n  b"},
      {"trailing separators", L"x\u2028\r\n\u2029", L"x"},
      {"trailing LF", L"failed:  Could not verify signature.\n",
       L"failed:  Could not verify signature."},
      {"trailing breaks of every kind", L"x\r\n\n\r\r\n", L"x"},
      {"inner LF", L"a\nb", L"a\r\n  b"},
      {"inner CR", L"a\rb", L"a\r\n  b"},
      {"inner CR LF", L"a\r\nb", L"a\r\n  b"},
      {"LF CR is two breaks", L"a\n\rb", L"a\r\n  \r\n  b"},
      {"CR CR LF is two breaks", L"a\r\r\nb", L"a\r\n  \r\n  b"},
      {"leading break kept", L"\nTraceback", L"\r\n  Traceback"},
      {"only breaks", L"\r\n\n", L""},
      {"a break after a control", L"a\x01\nb\n", L"a\uFFFD\r\n  b"},
      // Lines from outside never begin as the run's own lines do.
      {"a forged success line", L"busy\r\n==> Velmora-Veridod 安装成功！",
       L"busy\r\n  ==> Velmora-Veridod 安装成功！"},
      {"a forged check line", L"\n✓ Ed25519 SSHSIG 离线验签通过。",
       L"\r\n  ✓ Ed25519 SSHSIG 离线验签通过。"},
      {"a forged failure after a paragraph separator", L"x\u2029× 安装中止：forged",
       L"x\r\n  × 安装中止：forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShowableText(c.text), c.shown);
    // Once whole, a line stays as it is.
    if (c.shown.find(L'\n') == std::wstring::npos) {
      // A result with a break is left out: the two spaces belong after every inner break, so a
      // second pass over "a\r\n  b" would call for another indent.
      EXPECT_EQ(ShowableText(c.shown), c.shown);
    }
  }
}

}  // namespace
}  // namespace vlm
