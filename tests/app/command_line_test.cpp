/*
 * Pins down how the installer's command line is read: which mode an argument list selects, which
 * options it fills in, and the exact text of each usage error. Most tests are tables whose rows
 * are passed to ReadProcessCommand, with the resulting mode and message compared to the row. The
 * error tables compare whole strings, so a change of wording, of quoting or of the order in which
 * faults are judged shows up here. The expected usage tail depends on the command recognised:
 * install, uninstall and layout each have their own.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// This helper answers only yes or no. Spellings it rejects, such as "--selftest=1" or one with a
// trailing space, are covered again further down, where ReadProcessCommand turns them into usage
// errors.
TEST(SelftestSwitch, MatchesOnlyTheExactArgumentAfterTheProgramName) {
  struct Case {
    std::vector<std::wstring> argv;
    bool expected;
  };
  // The switch counts at any later position, with unrelated arguments around it. The last row has
  // no program name at all, so the search must not assume a first element.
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

// Shared by the help test and the error tables, so the first help line and the tail of the install
// errors are held to the same text.
constexpr wchar_t kHelpUsage[] =
    L"usage: --install [--base-setup PATH | --from DIR] [--skip-base] [--no-integrate] [--repair] [--log FILE]";
// What every usage error ends with.
const std::wstring kUsage = std::wstring(L"; ") + kHelpUsage + L"; see --help";

// The ranking holds whatever the order of the arguments: "--version --help" is help, and "-h
// --selftest" is the self-test. All three also win over faults elsewhere on the line, so
// "--install --bogus /?" shows the help instead of reporting "--bogus".
TEST(ProcessCommand, SelftestWinsThenHelpThenVersion) {
  struct Case {
    std::vector<std::wstring> argv;
    ProcessMode mode;
  };
  // An empty list and a list with only a program name both open the wizard. "/S" on its own is a
  // usage error in a later table, yet beside "-h" it does not stop the help.
  const Case cases[] = {
      {{L"setup.exe"}, ProcessMode::kWizard},
      {{}, ProcessMode::kWizard},
      {{L"--install"}, ProcessMode::kWizard},  // the program name itself never counts
      {{L"setup.exe", L"--selftest", L"--install"}, ProcessMode::kSelftest},
      {{L"setup.exe", L"--install", L"--bogus", L"--selftest"}, ProcessMode::kSelftest},
      {{L"setup.exe", L"--repair", L"--selftest"}, ProcessMode::kSelftest},
      {{L"setup.exe", L"--install"}, ProcessMode::kInstall},
      {{L"setup.exe", L"--skip-base", L"--install"}, ProcessMode::kInstall},
      {{L"setup.exe", L"--help"}, ProcessMode::kHelp},
      {{L"setup.exe", L"-h"}, ProcessMode::kHelp},
      {{L"setup.exe", L"/?"}, ProcessMode::kHelp},
      {{L"setup.exe", L"--install", L"--bogus", L"/?"}, ProcessMode::kHelp},
      {{L"setup.exe", L"/S", L"-h"}, ProcessMode::kHelp},
      {{L"setup.exe", L"-h", L"--selftest"}, ProcessMode::kSelftest},
      {{L"setup.exe", L"--version"}, ProcessMode::kVersion},
      {{L"setup.exe", L"--install", L"--version", L"--bogus"}, ProcessMode::kVersion},
      {{L"setup.exe", L"--version", L"--help"}, ProcessMode::kHelp},
      {{L"setup.exe", L"--version", L"--selftest"}, ProcessMode::kSelftest},
  };
  for (const Case& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, c.mode) << "argv size " << c.argv.size();
    // A mode other than kUsageError must leave no message behind, even where a bad argument was
    // passed over.
    EXPECT_TRUE(command.usage_error.empty());
  }
}

// Two options come before "--install" here, so whether an option has the "--install" it needs can
// be settled only once the whole line is known. The log path contains a space and must stay one
// value.
TEST(ProcessCommand, InstallOptionsInAnyOrder) {
  const ProcessCommand all =
      ReadProcessCommand({L"setup.exe", L"--log", L"C:\\logs\\v m.log", L"--repair", L"--install",
                          L"--no-integrate", L"--base-setup", L"D:\\setup.exe", L"--skip-base"});
  // ASSERT stops the test on a wrong mode, since the option checks below would then say nothing
  // useful.
  ASSERT_EQ(all.mode, ProcessMode::kInstall);
  EXPECT_EQ(all.options.log_path, L"C:\\logs\\v m.log");
  EXPECT_EQ(all.options.install.base_setup_path, L"D:\\setup.exe");
  EXPECT_TRUE(all.options.install.skip_base && all.options.install.no_integrate &&
              all.options.install.repair);

  // With no options given, the paths are empty and the flags false, so nothing is switched on
  // unasked.
  const ProcessCommand none = ReadProcessCommand({L"setup.exe", L"--install"});
  ASSERT_EQ(none.mode, ProcessMode::kInstall);
  EXPECT_TRUE(none.options.log_path.empty() && none.options.install.base_setup_path.empty());
  EXPECT_FALSE(none.options.install.skip_base || none.options.install.no_integrate ||
               none.options.install.repair);

  // A value is taken as it is, whatever it looks like, unless it starts with "--".
  const ProcessCommand odd =
      ReadProcessCommand({L"setup.exe", L"--install", L"--log", L"-", L"--base-setup", L"--x"});
  // Only "--x" is at fault here: it starts with "--" and so cannot be the value of "--base-setup".
  // The "-" given to "--log" is accepted, as the next call shows.
  EXPECT_EQ(odd.mode, ProcessMode::kUsageError);
  const ProcessCommand dash = ReadProcessCommand({L"setup.exe", L"--install", L"--log", L"-"});
  EXPECT_EQ(dash.options.log_path, L"-");
}

// "--uninstall" takes "--interactive" and "--log FILE", each once, in any
// order; anything else is a usage error naming the uninstall's usage.
TEST(ProcessCommand, UninstallAndItsOptions) {
  // Without "--interactive" the flag stays false; that is the form for a run with nobody watching.
  const ProcessCommand quiet = ReadProcessCommand({L"C:\\m\\setup.exe", L"--uninstall"});
  ASSERT_EQ(quiet.mode, ProcessMode::kUninstall);
  EXPECT_FALSE(quiet.options.interactive);
  EXPECT_TRUE(quiet.options.log_path.empty());
  const ProcessCommand all =
      ReadProcessCommand({L"setup.exe", L"--log", L"C:\\u.log", L"--interactive", L"--uninstall"});
  ASSERT_EQ(all.mode, ProcessMode::kUninstall);
  EXPECT_TRUE(all.options.interactive);
  EXPECT_EQ(all.options.log_path, L"C:\\u.log");
  // The self-test outranks the uninstall just as it outranks the install.
  EXPECT_EQ(ReadProcessCommand({L"setup.exe", L"--uninstall", L"--selftest"}).mode,
            ProcessMode::kSelftest);

  // The tail for errors on a line where the uninstall, or its own option "--interactive", is
  // recognised.
  const std::wstring usage = L"; usage: --uninstall [--interactive] [--log FILE]; see --help";
  // Naming both commands gives the same message in either order. "--repair" is spelt correctly but
  // belongs to the install, so it is unknown here and gets no "(use ...)" hint, while "/quiet"
  // keeps its hint. The last row has no exact "--uninstall", only a near miss, and therefore ends
  // with the install usage.
  const struct {
    std::vector<std::wstring> argv;
    std::wstring error;
  } cases[] = {
      {{L"setup.exe", L"--uninstall", L"--install"},
       L"usage error: --install and --uninstall together" + usage},
      {{L"setup.exe", L"--install", L"--uninstall"},
       L"usage error: --install and --uninstall together" + usage},
      {{L"setup.exe", L"--uninstall", L"--repair"},
       L"usage error: unknown argument \"--repair\"" + usage},
      {{L"setup.exe", L"--uninstall", L"/quiet"},
       L"usage error: unknown argument \"/quiet\" (use --install)" + usage},
      {{L"setup.exe", L"--uninstall", L"--interactive", L"--interactive"},
       L"usage error: \"--interactive\" given more than once" + usage},
      {{L"setup.exe", L"--uninstall", L"--log"}, L"usage error: \"--log\" needs a value" + usage},
      {{L"setup.exe", L"--interactive"},
       L"usage error: \"--interactive\" needs --uninstall" + usage},
      {{L"setup.exe", L"--install", L"--interactive"},
       L"usage error: \"--interactive\" needs --uninstall" + usage},
      {{L"setup.exe", L"/uninstall"},
       L"usage error: unknown argument \"/uninstall\" (use --uninstall)" + std::wstring(kUsage)},
  };
  for (const auto& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, ProcessMode::kUsageError);
    EXPECT_EQ(command.usage_error, c.error);
  }
}

// Each row holds only the reason; the loop adds the common prefix and the install usage tail. An
// empty value counts as a missing one, and a following switch is never swallowed as a value:
// "--base-setup --install" reports the missing value.
TEST(ProcessCommand, EveryKindOfBadOptionIsOneUsageLine) {
  struct Case {
    std::vector<std::wstring> argv;
    std::wstring reason;
  };
  // Control characters are replaced one for one, so CR, LF and DEL in "a\r\nb\x7f" become three
  // U+FFFD and the error stays on one line. In the row with "x" and "--log", the option lacking
  // its "--install" is reported although the unknown word stands first.
  const Case cases[] = {
      {{L"setup.exe", L"--install", L"--bogus"}, L"unknown argument \"--bogus\""},
      {{L"setup.exe", L"--install", L"C:\\setup.exe"}, L"unknown argument \"C:\\setup.exe\""},
      {{L"setup.exe", L"--install", L"--Repair"}, L"unknown argument \"--Repair\" (use --repair)"},
      {{L"setup.exe", L"--install", L"--log=x.log"},
       L"unknown argument \"--log=x.log\" (use --log FILE)"},
      {{L"setup.exe", L"--install", L"a\r\nb\x7f"}, L"unknown argument \"a\uFFFD\uFFFDb\uFFFD\""},
      {{L"setup.exe", L"--install", L"--repair", L"--repair"},
       L"\"--repair\" given more than once"},
      {{L"setup.exe", L"--install", L"--install"}, L"\"--install\" given more than once"},
      {{L"setup.exe", L"--install", L"--log", L"a", L"--log", L"b"},
       L"\"--log\" given more than once"},
      {{L"setup.exe", L"--install", L"--log"}, L"\"--log\" needs a value"},
      {{L"setup.exe", L"--install", L"--log", L""}, L"\"--log\" needs a value"},
      {{L"setup.exe", L"--base-setup", L"--install"}, L"\"--base-setup\" needs a value"},
      {{L"setup.exe", L"--install", L"--base-setup", L"--repair"},
       L"\"--base-setup\" needs a value"},
      {{L"setup.exe", L"--repair"}, L"\"--repair\" needs --install"},
      {{L"setup.exe", L"x", L"--log", L"f.log"}, L"\"--log\" needs --install"},
      {{L"setup.exe", L"--skip-base"}, L"\"--skip-base\" needs --install"},
      // The first fault in order is the one reported.
      {{L"setup.exe", L"--install", L"--x", L"--log"}, L"unknown argument \"--x\""},
  };
  for (const Case& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, ProcessMode::kUsageError);
    EXPECT_EQ(command.usage_error, L"usage error: " + c.reason + kUsage);
  }
}

// Nobody is at the desktop of a deployment: a switch spelt another way must
// not open the window and wait there.
TEST(ProcessCommand, ASwitchSpeltAnotherWayIsAUsageErrorNamingTheRightForm) {
  struct Case {
    std::vector<std::wstring> argv;
    std::wstring argument;
    std::wstring right_form;
  };
  // Upper or lower case, the kind and number of leading dashes or slashes, and anything from "="
  // on do not matter for the hint. "-Base-Setup=D:\\s.exe" reduces to base-setup and is answered
  // with "--base-setup PATH", while the error still quotes the argument whole. The silent switches
  // familiar from other installers, such as "/S" and "/qn", all lead to "--install".
  const Case cases[] = {
      {{L"setup.exe", L"--install=1"}, L"--install=1", L"--install"},
      {{L"setup.exe", L"/install"}, L"/install", L"--install"},
      {{L"setup.exe", L"-install"}, L"-install", L"--install"},
      {{L"setup.exe", L"--INSTALL"}, L"--INSTALL", L"--install"},
      {{L"setup.exe", L"/install", L"/log", L"C:\\x.log"}, L"/install", L"--install"},
      {{L"setup.exe", L"x", L"/Log", L"C:\\x.log"}, L"/Log", L"--log FILE"},
      {{L"setup.exe", L"--selftest=1"}, L"--selftest=1", L"--selftest"},
      {{L"setup.exe", L"/SelfTest"}, L"/SelfTest", L"--selftest"},
      {{L"setup.exe", L"//repair"}, L"//repair", L"--repair"},
      {{L"setup.exe", L"-Base-Setup=D:\\s.exe"}, L"-Base-Setup=D:\\s.exe", L"--base-setup PATH"},
      {{L"setup.exe", L"/help"}, L"/help", L"--help"},
      {{L"setup.exe", L"--HELP"}, L"--HELP", L"--help"},
      {{L"setup.exe", L"/S"}, L"/S", L"--install"},
      {{L"setup.exe", L"/SILENT"}, L"/SILENT", L"--install"},
      {{L"setup.exe", L"/VERYSILENT"}, L"/VERYSILENT", L"--install"},
      {{L"setup.exe", L"/quiet"}, L"/quiet", L"--install"},
      {{L"setup.exe", L"/qn"}, L"/qn", L"--install"},
      {{L"setup.exe", L"/passive"}, L"/passive", L"--install"},
      {{L"setup.exe", L"-s"}, L"-s", L"--install"},
      {{L"setup.exe", L"--install", L"/quiet"}, L"/quiet", L"--install"},
      {{L"setup.exe", L"--install", L"--Skip-Base"}, L"--Skip-Base", L"--skip-base"},
      {{L"setup.exe", L"--install", L"/no-integrate"}, L"/no-integrate", L"--no-integrate"},
  };
  for (const Case& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, ProcessMode::kUsageError);
    // The hint carries a placeholder such as FILE or PATH when the option takes a value, so it can
    // be longer than the switch itself.
    EXPECT_EQ(command.usage_error, L"usage error: unknown argument \"" + c.argument + L"\" (use " +
                                       c.right_form + L")" + kUsage);
  }
}

// The window takes no argument: whatever a script passes by mistake ends
// with 1639 instead of a window that waits for someone to close it.
TEST(ProcessCommand, WithoutInstallEveryArgumentIsRefused) {
  // These rows mark where the hints stop. A misspelling such as "--instal" is not guessed at, and
  // a bare "install" without a dash is only an unknown word.
  struct Case {
    std::vector<std::wstring> argv;
    std::wstring reason;
  };
  // Help has exactly the forms "--help", "-h" and "/?"; the crossed forms "-?" and "/h" are
  // refused without a hint. An empty argument is still an argument, and is quoted as an empty pair
  // of quotation marks.
  const Case cases[] = {
      {{L"setup.exe", L"--instal"}, L"unknown argument \"--instal\""},
      {{L"setup.exe", L"-x"}, L"unknown argument \"-x\""},
      {{L"setup.exe", L"/foo"}, L"unknown argument \"/foo\""},
      {{L"setup.exe", L"-"}, L"unknown argument \"-\""},
      {{L"setup.exe", L"/"}, L"unknown argument \"/\""},
      {{L"setup.exe", L"-?"}, L"unknown argument \"-?\""},
      {{L"setup.exe", L"/h"}, L"unknown argument \"/h\""},
      {{L"setup.exe", L"--Version"}, L"unknown argument \"--Version\" (use --version)"},
      {{L"setup.exe", L"install"}, L"unknown argument \"install\""},
      {{L"setup.exe", L"C:\\Users\\a\\setup.exe"}, L"unknown argument \"C:\\Users\\a\\setup.exe\""},
      {{L"setup.exe", L""}, L"unknown argument \"\""},
      // A near miss is named before a plain word, an option needing --install first.
      {{L"setup.exe", L"x", L"/Install"}, L"unknown argument \"/Install\" (use --install)"},
      {{L"setup.exe", L"/Install", L"--repair"}, L"\"--repair\" needs --install"},
  };
  for (const Case& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, ProcessMode::kUsageError);
    EXPECT_EQ(command.usage_error, L"usage error: " + c.reason + kUsage);
  }
}

// The two directories go to separate fields: "--layout" fills layout_dir and "--from" fills
// kit_dir. Each successful parse checks that the other field stayed empty, so a kit being made
// cannot be mistaken for one being installed from.
TEST(ProcessCommand, AnOfflineKitIsMadeWithLayoutAndInstalledWithFrom) {
  const ProcessCommand layout =
      ReadProcessCommand({L"setup.exe", L"--log", L"C:\\k.log", L"--layout", L"\\\\server\\kits\\v",
                          L"--base-setup", L"D:\\setup.exe"});
  ASSERT_EQ(layout.mode, ProcessMode::kLayout);
  EXPECT_EQ(layout.options.install.layout_dir, L"\\\\server\\kits\\v");
  EXPECT_EQ(layout.options.install.base_setup_path, L"D:\\setup.exe");
  EXPECT_EQ(layout.options.log_path, L"C:\\k.log");
  EXPECT_TRUE(layout.options.install.kit_dir.empty());

  // Options that only switch steps off may go with "--from"; "--base-setup" may not, as the table
  // below shows.
  const ProcessCommand from = ReadProcessCommand(
      {L"setup.exe", L"--install", L"--from", L"E:\\kit", L"--skip-base", L"--no-integrate"});
  ASSERT_EQ(from.mode, ProcessMode::kInstall);
  EXPECT_EQ(from.options.install.kit_dir, L"E:\\kit");
  EXPECT_TRUE(from.options.install.layout_dir.empty());
  EXPECT_TRUE(from.options.install.skip_base && from.options.install.no_integrate);

  // An exact "--layout" selects this tail, even when "--install" comes before it.
  const std::wstring kLayoutUsage =
      L"; usage: --layout DIR [--base-setup PATH] [--log FILE]; see --help";
  struct Case {
    std::vector<std::wstring> argv;
    std::wstring error;
  };
  // The rows carry their own tail because it changes within the table: "--from" without
  // "--install" ends with the install usage, and so does the near miss "/Layout". The message for
  // "--layout" with "--install" names them in one fixed order, whichever came first. In "--layout
  // --log x" the directory is missing, since "--log" is not taken as its value.
  const Case cases[] = {
      {{L"setup.exe", L"--layout"}, std::wstring(L"\"--layout\" needs a value") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"--log", L"x"},
       std::wstring(L"\"--layout\" needs a value") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"K", L"--install"},
       std::wstring(L"\"--layout\" and \"--install\" cannot be combined") + kLayoutUsage},
      {{L"setup.exe", L"--install", L"--layout", L"K"},
       std::wstring(L"\"--layout\" and \"--install\" cannot be combined") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"K", L"--skip-base"},
       std::wstring(L"\"--skip-base\" cannot be used with --layout") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"K", L"--from", L"J"},
       std::wstring(L"\"--from\" cannot be used with --layout") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"K", L"--layout", L"J"},
       std::wstring(L"\"--layout\" given more than once") + kLayoutUsage},
      {{L"setup.exe", L"--layout", L"K", L"/quiet"},
       std::wstring(L"unknown argument \"/quiet\" (use --install)") + kLayoutUsage},
      {{L"setup.exe", L"--from", L"K"}, std::wstring(L"\"--from\" needs --install") + kUsage},
      {{L"setup.exe", L"--install", L"--from"}, std::wstring(L"\"--from\" needs a value") + kUsage},
      {{L"setup.exe", L"--install", L"--from", L"K", L"--base-setup", L"S"},
       std::wstring(L"\"--base-setup\" cannot be used with --from") + kUsage},
      {{L"setup.exe", L"/Layout", L"K"},
       std::wstring(L"unknown argument \"/Layout\" (use --layout DIR)") + kUsage},
      {{L"setup.exe", L"--install", L"--FROM", L"K"},
       std::wstring(L"unknown argument \"--FROM\" (use --from DIR)") + kUsage},
  };
  for (const Case& c : cases) {
    const ProcessCommand command = ReadProcessCommand(c.argv);
    EXPECT_EQ(command.mode, ProcessMode::kUsageError);
    EXPECT_EQ(command.usage_error, L"usage error: " + c.error);
  }
}

// What a document, an input method or a careless quote makes of a switch.
TEST(ProcessCommand, LookAlikesAndWhiteSpaceAreNearMissesNamingTheRightForm) {
  // `shown` differs from `argument` only where a control character was replaced, as in the row
  // with the tab. Other unusual characters, the invisible ones included, are quoted unchanged.
  struct Case {
    std::wstring argument;
    std::wstring shown;  // as the error quotes it
    std::wstring right_form;
  };
  // One em dash is enough to stand for the two hyphens, and full-width letters match their plain
  // forms. The name ends at the first colon, so "--log:C:\\x.log" is read as log followed by
  // "C:\\x.log", and the colon after the drive letter plays no part.
  const Case cases[] = {
      {L"--install:1", L"--install:1", L"--install"},
      {L"/install:1", L"/install:1", L"--install"},
      {L"\u2014install", L"\u2014install", L"--install"},              // em dash
      {L"\u2013install", L"\u2013install", L"--install"},              // en dash
      {L"\uFF0D\uFF0Dinstall", L"\uFF0D\uFF0Dinstall", L"--install"},  // full-width hyphen-minus
      {L"\u2212\u2212install", L"\u2212\u2212install", L"--install"},  // minus sign
      {L"\u2010\u2011install", L"\u2010\u2011install",
       L"--install"},                                      // hyphen, non-breaking hyphen
      {L"\uFF0Finstall", L"\uFF0Finstall", L"--install"},  // full-width solidus
      {L"\uFF0D\uFF0D\uFF49\uFF4E\uFF53\uFF54\uFF41\uFF4C\uFF4C",
       L"\uFF0D\uFF0D\uFF49\uFF4E\uFF53\uFF54\uFF41\uFF4C\uFF4C", L"--install"},
      {L"--install\t", L"--install\uFFFD", L"--install"},
      {L"--install ", L"--install ", L"--install"},
      {L" --install", L" --install", L"--install"},
      {L"--\u00A0install", L"--\u00A0install", L"--install"},
      {L"--install\u3000", L"--install\u3000", L"--install"},  // ideographic space
      {L"\u200B--install", L"\u200B--install", L"--install"},  // zero-width space
      {L"--\u00ADinstall", L"--\u00ADinstall", L"--install"},  // soft hyphen
      {L"--log:C:\\x.log", L"--log:C:\\x.log", L"--log FILE"},
      {L"--log\uFF1AC:\\x.log", L"--log\uFF1AC:\\x.log", L"--log FILE"},  // full-width colon
      {L"\u2014\u2014skip-base", L"\u2014\u2014skip-base", L"--skip-base"},
      {L"--skip\u2010base", L"--skip\u2010base", L"--skip-base"},
      {L"\u2013\u2013selftest", L"\u2013\u2013selftest", L"--selftest"},
      {L"--selftest ", L"--selftest ", L"--selftest"},
      {L"\u2014help", L"\u2014help", L"--help"},
      {L"--version\u00A0", L"--version\u00A0", L"--version"},
  };
  // Each spelling is tried alone and after a correct "--install", and both must give the same
  // error. A near miss is therefore neither ignored in a valid install line nor quietly accepted
  // as the switch it resembles.
  for (const Case& c : cases) {
    // The range-for keeps the braced list alive until the loop ends, so the reference to its
    // vectors stays valid.
    for (const std::vector<std::wstring>& argv :
         {std::vector<std::wstring>{L"setup.exe", c.argument},
          std::vector<std::wstring>{L"setup.exe", L"--install", c.argument}}) {
      const ProcessCommand command = ReadProcessCommand(argv);
      EXPECT_EQ(command.mode, ProcessMode::kUsageError);
      EXPECT_EQ(command.usage_error, L"usage error: unknown argument \"" + c.shown + L"\" (use " +
                                         c.right_form + L")" + kUsage);
    }
  }
  // A value is the user's, however it is spelt.
  const ProcessCommand value =
      ReadProcessCommand({L"setup.exe", L"--install", L"--log", L"C:\\a\u2014b :c.log"});
  // The em dash, the space and the colon would matter in a switch; in the argument after "--log"
  // they must come through untouched.
  ASSERT_EQ(value.mode, ProcessMode::kInstall);
  EXPECT_EQ(value.options.log_path, L"C:\\a\u2014b :c.log");
}

// The version is spelt out here, so this line has to change together with the product version.
TEST(ProcessCommand, VersionIsTheProductVersion) {
  EXPECT_EQ(VersionLine(), L"Velmora-Veridod-Installer 1.0.10");
}

// The help is checked as separate lines first and then as one text, because a switch may be
// described on any line.
TEST(ProcessCommand, HelpStartsWithTheUsageAndNamesEverySwitch) {
  const std::vector<std::wstring> lines = HelpLines();
  // The next check indexes the first line, so an empty list must end the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kHelpUsage);
  std::wstring all;
  for (const std::wstring& line : lines) {
    // The range runs from the space to "~", which rules out tabs, line breaks inside an entry and
    // anything beyond ASCII.
    for (wchar_t unit : line) EXPECT_TRUE(unit >= 0x20 && unit < 0x7F) << "plain one-line text";
    // The line feed keeps lines apart in the search: "--layout" ending one line and "DIR" starting
    // the next would not count as "--layout DIR".
    all += line + L"\n";
  }
  // Names with a placeholder, and "start /wait", must appear in exactly this form and within a
  // single line.
  for (const wchar_t* name : {L"--selftest", L"--help", L"-h", L"/?", L"--version", L"1639",
                              L"1618", L"start /wait", L"--layout DIR", L"--from DIR"}) {
    EXPECT_NE(all.find(name), std::wstring::npos) << "the help names " << name;
  }
}

// A path can hold control characters, and this message quotes it. The line feed and the escape
// character each become one U+FFFD, so "\x1b[2J" is left as the harmless text "[2J" after the
// mark. The error number is printed in decimal, and the line ends with "nothing was done" in place
// of a usage tail.
TEST(ProcessCommand, TheLogFileErrorIsOneUsageLine) {
  EXPECT_EQ(
      LogFileUsageError(L"C:\\logs\\a\nb\x1b[2J.log", 3),
      L"usage error: cannot create the log file \"C:\\logs\\a\uFFFDb\uFFFD[2J.log\" (error 3); "
      L"nothing was done");
}

}  // namespace
}  // namespace vlm
