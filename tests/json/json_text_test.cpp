#include "json/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(ExtractJsonString, Table) {
  struct Case {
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
      {R"({"a":"\b\f\u00e9"})", "a", true, "bfu00e9"},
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
    std::string value = "previous";
    EXPECT_EQ(ExtractJsonString(c.text, c.name, value), c.found) << c.text;
    EXPECT_EQ(value, c.found ? c.value : "previous") << c.text;
  }
}

}  // namespace
}  // namespace vlm
