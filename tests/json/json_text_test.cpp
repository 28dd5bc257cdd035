/*
 * Checks ExtractJsonString, which finds a quoted name in a text and decodes the string value after
 * it to UTF-8. One table pairs each text and name with the expected result, and one loop also
 * checks what happens to the output argument.
 */
#include "json/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(ExtractJsonString, Table) {
  struct Case {
    // A std::string and not a char pointer, because one row has a NUL byte inside; that row passes
    // its length, 16, explicitly.
    std::string text;
    const char* name;
    bool found;
    std::string value;
  };
  const Case cases[] = {
      {R"({"version":"1.0.10"})", "version", true, "1.0.10"},
      {"{\"version\" \t\r\n:\n\t \"1.0.10\"}", "version", true, "1.0.10"},
      {R"({"version":1})", "version", false, ""},
      {R"({"version":null})", "version", false, ""},
      {R"({"version":true})", "version", false, ""},
      {R"({"version":{"x":"1"}})", "version", false, ""},
      {R"({"version":["1"]})", "version", false, ""},
      // The first textual occurrence decides: here the value of "note".
      {R"({"note":"version","version":"1.0.10"})", "version", false, ""},
      {R"({"version":"1.0.9","version":"2.0.0"})", "version", true, "1.0.9"},
      {R"({"outer":{"version":"3.1.4"}})", "version", true, "3.1.4"},
      {R"({"a":"q\"s\/b\\e"})", "a", true, "q\"s/b\\e"},
      {R"({"a":"\n\r\t"})", "a", true, "\n\r\t"},
      {R"({"a":"\b\f"})", "a", true, "\b\f"},
      // \u escapes as a JSON encoder writes them (Python's json.dumps by default).
      {R"({"a":"v\u00e9ridod"})", "a", true, "v\xC3\xA9ridod"},
      {R"({"a":"\u0041\u007f\u0080\u07FF\u0800\uFFFF"})", "a", true,
       "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {R"({"a":"\u8bf7\u4e0b\u8f7d"})", "a", true, "\xE8\xAF\xB7\xE4\xB8\x8B\xE8\xBD\xBD"},
      {R"({"a":"\ud83d\ude00 \uDBFF\uDFFF \ud800\udc00"})", "a", true,
       "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80"},
      {R"({"a":"x\u0000y"})", "a", true, std::string("x\0y", 3)},
      {R"({"a":"\u005c\u0022"})", "a", true, "\\\""},  // an escaped backslash and quote stay text
      // A lone or malformed surrogate escape, or a malformed \u, is no text.
      {R"({"a":"\ud83d"})", "a", false, ""},
      {R"({"a":"\ud83dx"})", "a", false, ""},
      {R"({"a":"\ud83d\n"})", "a", false, ""},
      {R"({"a":"\ud83d\u0041"})", "a", false, ""},
      {R"({"a":"\ud83d\ud83d\ude00"})", "a", false, ""},
      {R"({"a":"\ude00"})", "a", false, ""},
      {R"({"a":"\ude00\ud83d"})", "a", false, ""},
      {R"({"a":"\ud83d\ude0"})", "a", false, ""},
      {R"({"a":"\u00e"})", "a", false, ""},
      {R"({"a":"\u00g9"})", "a", false, ""},
      {R"({"a":"\u+0e9"})", "a", false, ""},
      {R"({"a":"\u)", "a", false, ""},
      {R"({"a":"\u00e9)", "a", false, ""},
      {R"({"a":"\x"})", "a", true, "x"},
      {R"({"a":""})", "a", true, ""},
      {"{\"a\":\"caf\xC3\xA9 \x01\"}", "a", true, "caf\xC3\xA9 \x01"},
      {R"({"a":"unterminated)", "a", false, ""},
      {R"({"a":"ends in backslash\)", "a", false, ""},
      {R"({"a")", "a", false, ""},
      {R"({"a" )", "a", false, ""},
      {R"({"a":)", "a", false, ""},
      {R"({"A":"x"})", "a", false, ""},  // case-sensitive
      {R"("a")", "a", false, ""},
      {R"(")", "a", false, ""},
      {"", "a", false, ""},
      {R"(not json at all "url": "https://x/y" trailing)", "url", true, "https://x/y"},
      {std::string("{\"a\":\"nul\0byte\"}", 16), "a", true, std::string("nul\0byte", 8)},
  };
  for (const Case& c : cases) {
    // The seed shows both sides of the contract: a failed search must leave the output as it was,
    // and a found empty string must replace it.
    std::string value = "previous";
    EXPECT_EQ(ExtractJsonString(c.text, c.name, value), c.found) << c.text;
    EXPECT_EQ(value, c.found ? c.value : "previous") << c.text;
  }
}

}  // namespace
}  // namespace vlm
