// Process command-line rules. Win32-free.
#pragma once

#include <string>
#include <vector>

#include "install/install_options.h"

namespace vlm {

inline constexpr wchar_t kSelftestSwitch[] = L"--selftest";
inline constexpr wchar_t kInstallSwitch[] = L"--install";
inline constexpr wchar_t kLayoutSwitch[] = L"--layout";
inline constexpr wchar_t kVersionSwitch[] = L"--version";
inline constexpr wchar_t kUninstallSwitch[] = L"--uninstall";
inline constexpr wchar_t kInteractiveOption[] = L"--interactive";

// True when any argument after the program name (arguments[0]) equals
// "--selftest" exactly: same letter case, same dashes, nothing appended.
bool HasSelftestSwitch(const std::vector<std::wstring>& arguments);

enum class ProcessMode {
  kWizard,      // no argument with a meaning: the window
  kSelftest,    // "--selftest" anywhere; every other argument is ignored
  kHelp,        // "--help", "-h" or "/?" anywhere (but "--selftest"): HelpLines, no window
  kVersion,     // "--version" anywhere (but "--selftest" or a help switch): the version, no window
  kInstall,     // "--install" anywhere, with valid options: the run without a window
  kUninstall,   // "--uninstall" anywhere, with valid options (--interactive, --log FILE)
  kLayout,      // "--layout DIR" with valid options: an offline kit made, without a window
  kUsageError,  // nothing is done but reporting `usage_error`
};

// The inputs of an unattended run: the run's options (--base-setup PATH,
// --skip-base, --no-integrate, and --repair, the answer Yes to the repair
// question, which is No without it, and --from DIR, an offline kit) and where
// the log goes. With kLayout: the kit's folder and --base-setup PATH.
struct UnattendedOptions {
  InstallOptions install;
  std::wstring log_path;     // --log FILE; empty: no log file
  bool interactive = false;  // --uninstall --interactive: ask first, end with a box
};

struct ProcessCommand {
  ProcessMode mode = ProcessMode::kWizard;
  UnattendedOptions options;  // with kInstall and kUninstall
  std::wstring usage_error;   // with kUsageError: one line, no line end
};

// Reads the arguments after the program name. "--selftest" wins over
// everything, as it always has, then a help switch, then "--version".
// Otherwise "--install" (matched as "--selftest" is) selects the unattended
// run; every other argument must then be one of its options, each at most
// once, a value option followed by a non-empty value that does not start
// with "--". Without "--install" the window opens only when there is no
// argument at all: nobody may be left waiting for a window that a deployment
// did not ask for. Every other argument is a usage error ending in "see
// --help"; a switch of this program spelt another way (another letter case,
// "/" or "-" for "--", a look-alike of a dash or a slash, full-width
// characters, white space around or inside it, "=value" or ":value" behind
// it) or a silent switch of another kind of installer ("/S", "/quiet", ...)
// has its error name the right form. "--uninstall" (matched the same way;
// not together with "--install") selects the uninstall, whose only options
// are "--interactive" and "--log FILE". "--layout DIR" (not with "--install")
// makes an offline kit and takes only --base-setup PATH and --log FILE;
// "--from DIR" (an install option) does not go with --base-setup PATH, which
// the kit provides.
ProcessCommand ReadProcessCommand(const std::vector<std::wstring>& arguments);

// The help text, one line an entry, without line ends.
std::vector<std::wstring> HelpLines();

// What "--version" prints: the program's name and the product version.
std::wstring VersionLine();

// The one-line usage error for a log file that cannot be created: the path
// quoted as every argument in a usage error is, with the system's error code.
std::wstring LogFileUsageError(const std::wstring& path, unsigned long error);

}  // namespace vlm
