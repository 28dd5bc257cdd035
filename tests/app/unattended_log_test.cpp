#include "app/unattended_log.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(UnattendedLog, TimeStampIsIsoUtcWithMilliseconds) {
  EXPECT_EQ(FormatLogTime({2026, 12, 19, 9, 3, 7, 45}), L"2026-12-19T09:03:07.045Z");
  EXPECT_EQ(FormatLogTime({999, 1, 2, 23, 59, 59, 999}), L"0999-01-02T23:59:59.999Z");
}

TEST(UnattendedLog, EveryLineOfATextIsARecordLineWithItsTextAtColumn33) {
  const std::wstring stamp = L"2026-12-19T09:03:07.045Z";
  struct Case {
    std::wstring kind;
    std::wstring text;
    std::vector<std::wstring> lines;
  };
  const Case cases[] = {
      {kLogKindLog, L"✓ 已定位", {stamp + L" log    ✓ 已定位"}},
      {kLogKindStatus, L"15 正在校验", {stamp + L" status 15 正在校验"}},
      {kLogKindResult, L"0 安装完成！", {stamp + L" result 0 安装完成！"}},
      {kLogKindNote, L"", {stamp + L" note   "}},
      // The window shows a text holding CR LF as that many lines; every line
      // after the first is outside text, a kind of its own.
      {kLogKindLog,
       L"× 安装中止：stderr line\r\n  stdout line\r\n  ",
       {stamp + L" log    × 安装中止：stderr line", stamp + L" more     stdout line",
        stamp + L" more     "}},
      {kLogKindStatus, L"70 x\r\n  y", {stamp + L" status 70 x", stamp + L" more     y"}},
      {kLogKindLog, L"    winget install", {stamp + L" log        winget install"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::wstring> lines = LogRecordLines(stamp, c.kind, c.text);
    EXPECT_EQ(lines, c.lines);
    for (const std::wstring& line : lines) EXPECT_EQ(line.substr(0, 32).size(), 32u);
  }
}

// The result record of a failed run carries its reason and stays one line.
TEST(UnattendedLog, OneLineJoinsTheLinesOfAText) {
  EXPECT_EQ(OneLine(L"签名验证失败：\r\nline two\r\n"), L"签名验证失败： line two ");
  EXPECT_EQ(OneLine(L"a\rb\nc"), L"a\rb\nc");  // only CR LF separates lines
  EXPECT_EQ(OneLine(L"busy\r\n  ==> forged\r\n    x"), L"busy ==> forged   x");
}

}  // namespace
}  // namespace vlm
