/*
 * Checks that one argument is quoted so that the usual Windows command-line parsing gives back the
 * same text.
 */
#include "platform/quote_argument.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(QuoteWindowsArgument, Table) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  };
  // Empty text needs quotes or the argument would vanish. Backslashes are doubled only before a
  // quote: two before an inner quote become 2 * 2 + 1 = 5, the last escaping the quote, and one
  // before the closing quote becomes two.
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"C:\\dir\\file.txt", L"C:\\dir\\file.txt"},  // backslashes pass when nothing is quoted
      {L"trailing\\\\", L"trailing\\\\"},
      {L"", L"\"\""},
      {L"has space", L"\"has space\""},
      {L"tab\there", L"\"tab\there\""},
      {L"line\nfeed", L"\"line\nfeed\""},
      {L"vertical\vtab", L"\"vertical\vtab\""},
      {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
      {L"a b\\\\", L"\"a b\\\\\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"q\"", L"\"q\\\"\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"\\\\server\\share dir", L"\"\\\\server\\share dir\""},
      {L"中文 路径", L"\"中文 路径\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteWindowsArgument(c.in), c.out);
  }
}

}  // namespace
}  // namespace vlm
