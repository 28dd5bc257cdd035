#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

TEST(SelftestSwitch, MatchesOnlyTheExactArgumentAfterTheProgramName) {
  struct Case {
    std::vector<std::wstring> argv;
    bool expected;
  };
  const Case cases[] = {
      {{L"setup.exe", L"--selftest"}, true},
      {{L"setup.exe", L"a", L"--selftest", L"b"}, true},
      {{L"setup.exe", L"x", L"y", L"--selftest"}, true},
      {{L"--selftest"}, false},  // the program name itself never counts
      {{L"setup.exe"}, false},
      {{L"setup.exe", L"--SELFTEST"}, false},
      {{L"setup.exe", L"--SelfTest"}, false},
      {{L"setup.exe", L"-selftest"}, false},
      {{L"setup.exe", L"---selftest"}, false},
      {{L"setup.exe", L"/selftest"}, false},
      {{L"setup.exe", L"--selftest=1"}, false},
      {{L"setup.exe", L"--selftest "}, false},
      {{L"setup.exe", L"--selftest="}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasSelftestSwitch(c.argv), c.expected)
        << "argv size " << c.argv.size() << (c.argv.size() > 1 ? " second arg differs" : "");
  }
}

}  // namespace
}  // namespace vlm
