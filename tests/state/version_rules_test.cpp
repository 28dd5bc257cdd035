/*
 * Runs tables of texts through the release pointer parser, the version parser and the version
 * comparison. The two parsers report through output arguments, which are filled with marker values
 * before each call, so a row also shows that a refused text leaves them alone. The comparison
 * takes the texts themselves and has no way to report one it cannot read.
 */
#include "state/version_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace vlm {
namespace {

TEST(ParseReleasePointer, Table) {
  struct Case {
    // A std::string and not a C string, because one row has a NUL inside its eight bytes and would
    // otherwise end there and look like a good pointer.
    std::string content;
    bool accepted;
    const char* tag;
    const char* version;
  };
  // One line end, LF or CRLF, may follow the tag; a second one or a lone CR refuses the text. A
  // suffix has 6 to 16 letters, digits or underscores, so 5 and 17 are refused. It stays in the
  // tag but not in the version: "v1.0.10.ab12CD_9" gives "1.0.10". Leading zeros are kept as
  // written.
  const Case cases[] = {
      {"v1.0.9\n", true, "v1.0.9", "1.0.9"},
      {"v1.0.10.ab12CD_9\r\n", true, "v1.0.10.ab12CD_9", "1.0.10"},
      {"v1.0.9", true, "v1.0.9", "1.0.9"},
      {"v1.0.9.abcdef", true, "v1.0.9.abcdef", "1.0.9"},                      // 6-character suffix
      {"v1.0.9.abcdefghij012345", true, "v1.0.9.abcdefghij012345", "1.0.9"},  // 16
      {"v001.002.003\n", true, "v001.002.003", "001.002.003"},
      {"\xEF\xBB\xBFv1.0.9\n", false, "", ""},
      {"v1.0.9\n\n", false, "", ""},
      {"v1.0.9\r", false, "", ""},
      {"v1.0.9\r\r\n", false, "", ""},
      {std::string(65, 'a'), false, "", ""},
      {"v1.0.9.\n", false, "", ""},
      {"v1.0.9.12345\n", false, "", ""},
      {"v1.0.9.12345678901234567\n", false, "", ""},
      {"v1.0.9.abc-def\n", false, "", ""},
      {"v\xEF\xBC\x91.0.9\n", false, "", ""},  // full-width digit one
      {"v1.0.9 \n", false, "", ""},
      {" v1.0.9\n", false, "", ""},
      {"V1.0.9\n", false, "", ""},
      {"1.0.9\n", false, "", ""},
      {"v1.0\n", false, "", ""},
      {"v1..9\n", false, "", ""},
      {"v1.0.9.1\n", false, "", ""},
      {"v1.0.1000001\n", false, "", ""},
      {std::string("v1.0.9\0\n", 8), false, "", ""},
      {"", false, "", ""},
      {"\n", false, "", ""},
  };
  for (const Case& c : cases) {
    // No row expects these words, so a parser that writes before it refuses is caught.
    std::string tag = "old-tag";
    std::string version = "old-version";
    EXPECT_EQ(ParseReleasePointer(c.content, tag, version), c.accepted) << c.content;
    EXPECT_EQ(tag, c.accepted ? c.tag : "old-tag") << c.content;
    EXPECT_EQ(version, c.accepted ? c.version : "old-version") << c.content;
  }
}

TEST(ParseSemver, Table) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint32_t major, minor, patch;
  };
  // Each number is capped by its value, 1000000, and not by its digits: "0001000000" passes,
  // 1000001 does not. The twenty nines fit no 64-bit integer and must be refused, not wrapped
  // round. The length of the whole text has its own cap of 32 characters.
  const Case cases[] = {
      {"1.0.9", true, 1, 0, 9},
      {"1.0.10", true, 1, 0, 10},
      {"0.0.0", true, 0, 0, 0},
      {"1000000.1000000.1000000", true, 1000000, 1000000, 1000000},
      {"0001000000.0.0", true, 1000000, 0, 0},  // leading zeros do not count
      {"1000001.0.0", false, 0, 0, 0},
      {"1.0.1000001", false, 0, 0, 0},
      {"99999999999999999999.0.0", false, 0, 0, 0},
      {"0000000000000000000000000000.0.1", true, 0, 0, 1},    // 32 characters
      {"00000000000000000000000000000.0.1", false, 0, 0, 0},  // 33
      {"", false, 0, 0, 0},
      {"1", false, 0, 0, 0},
      {"1.0", false, 0, 0, 0},
      {"1.0.", false, 0, 0, 0},
      {"1.0.9.", false, 0, 0, 0},
      {"1.0.9.1", false, 0, 0, 0},
      {".1.0", false, 0, 0, 0},
      {"1..0", false, 0, 0, 0},
      {"+1.0.0", false, 0, 0, 0},
      {"-1.0.0", false, 0, 0, 0},
      {"1.0.0-rc1", false, 0, 0, 0},
      {"v1.0.0", false, 0, 0, 0},
      {" 1.0.0", false, 0, 0, 0},
      {"1.0.0 ", false, 0, 0, 0},
      {"1.0.\xEF\xBC\x91", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // 7 is no row's expected number, so an output that was written shows up.
    std::uint32_t major = 7, minor = 7, patch = 7;
    EXPECT_EQ(ParseSemver(c.text, major, minor, patch), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(major, c.major) << c.text;
      EXPECT_EQ(minor, c.minor) << c.text;
      EXPECT_EQ(patch, c.patch) << c.text;
    } else {
      EXPECT_EQ(major, 7u);
      EXPECT_EQ(minor, 7u);
      EXPECT_EQ(patch, 7u);
    }
  }
}

TEST(CompareSemver, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Parts compare as numbers, so 1.0.10 comes after 1.0.9 although it sorts before it as text. A
  // side that cannot be read gives 0, so 0 alone does not prove that two versions are equal.
  const Case cases[] = {
      {"1.0.10", "1.0.9", 1},           {"1.0.9", "1.0.10", -1},       {"1.0.9", "1.0.9", 0},
      {"01.0.9", "1.0.9", 0},           {"2.0.0", "1.99.99", 1},       {"1.2.0", "1.10.0", -1},
      {"1000000.0.0", "999999.0.0", 1}, {"1.0.9", "not a version", 0}, {"1.0", "1.0.9", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace vlm
