#include "app/command_line.h"

#include <algorithm>
#include <iterator>

#include "build_constants.h"
#include "messages/shown_text.h"

namespace vlm {
namespace {

constexpr wchar_t kBaseSetupOption[] = L"--base-setup";
constexpr wchar_t kSkipBaseOption[] = L"--skip-base";
constexpr wchar_t kNoIntegrateOption[] = L"--no-integrate";
constexpr wchar_t kRepairOption[] = L"--repair";
constexpr wchar_t kLogOption[] = L"--log";
constexpr wchar_t kFromOption[] = L"--from";

constexpr const wchar_t* kUnattendedOptions[] = {
    kBaseSetupOption, kSkipBaseOption, kNoIntegrateOption, kRepairOption, kLogOption, kFromOption};

constexpr wchar_t kUsage[] =
    L"usage: --install [--base-setup PATH | --from DIR] [--skip-base] [--no-integrate] [--repair] [--log FILE]";
constexpr wchar_t kUninstallUsage[] = L"usage: --uninstall [--interactive] [--log FILE]";

constexpr wchar_t kLayoutUsage[] = L"usage: --layout DIR [--base-setup PATH] [--log FILE]";

constexpr const wchar_t* kHelpSwitches[] = {L"--help", L"-h", L"/?"};

// Every usage error ends with it: the full list is one switch away.
constexpr wchar_t kSeeHelp[] = L"; see --help";

bool IsUnattendedOption(const std::wstring& argument) {
  return std::any_of(std::begin(kUnattendedOptions), std::end(kUnattendedOptions),
                     [&](const wchar_t* option) { return argument == option; });
}

bool IsHelpSwitch(const std::wstring& argument) {
  return std::any_of(std::begin(kHelpSwitches), std::end(kHelpSwitches),
                     [&](const wchar_t* help) { return argument == help; });
}

// A spelling (its name after "--", in lower case) and the form to use instead.
struct Spelling {
  const wchar_t* name;
  const wchar_t* right_form;
};

constexpr Spelling kOwnSwitches[] = {
    {L"selftest", L"--selftest"},
    {L"install", L"--install"},
    {L"base-setup", L"--base-setup PATH"},
    {L"skip-base", L"--skip-base"},
    {L"no-integrate", L"--no-integrate"},
    {L"repair", L"--repair"},
    {L"log", L"--log FILE"},
    {L"from", L"--from DIR"},
    {L"layout", L"--layout DIR"},
    {L"help", L"--help"},
    {L"version", L"--version"},
    {L"uninstall", L"--uninstall"},
    {L"interactive", L"--interactive"},
};

// What administrators try first with the installers of other kinds.
constexpr Spelling kForeignSilentSwitches[] = {
    {L"s", L"--install"},     {L"silent", L"--install"}, {L"verysilent", L"--install"},
    {L"quiet", L"--install"}, {L"qn", L"--install"},     {L"passive", L"--install"},
};

// Characters that look like a dash or a slash (typed by an input method or
// pasted from a document), and white space or invisible characters that
// surround a switch or slip into it. Full-width ASCII (U+FF01 to U+FF5E)
// becomes ASCII first.
bool IsDashLookAlike(wchar_t unit) {
  return (unit >= 0x2010 && unit <= 0x2015) || unit == 0x2212 || unit == 0xFE58 || unit == 0xFE63;
}

bool IsSlashLookAlike(wchar_t unit) { return unit == 0x2044 || unit == 0x2215; }

bool IsSpaceOrInvisible(wchar_t unit) {
  return (unit >= 0x09 && unit <= 0x0D) || unit == L' ' || unit == 0x00A0 || unit == 0x00AD ||
         unit == 0x1680 || (unit >= 0x2000 && unit <= 0x200B) || unit == 0x202F || unit == 0x205F ||
         unit == 0x2060 || unit == 0x3000 || unit == 0xFEFF;
}

// The argument as it was most likely meant: look-alikes made plain, white
// space and invisible characters dropped, ":" read as "=".
std::wstring PlainSpelling(const std::wstring& argument) {
  std::wstring plain;
  for (wchar_t unit : argument) {
    if (unit >= 0xFF01 && unit <= 0xFF5E) unit = static_cast<wchar_t>(unit - 0xFEE0);
    if (IsSpaceOrInvisible(unit)) continue;
    if (IsDashLookAlike(unit)) unit = L'-';
    if (IsSlashLookAlike(unit)) unit = L'/';
    if (unit == L':') unit = L'=';
    plain.push_back(unit);
  }
  return plain;
}

// The name of a switch-like argument: behind its leading "-" and "/"
// characters (or what looks like them), before any "=" or ":", in ASCII lower
// case. Empty when the argument does not start with one of them.
std::wstring SwitchName(const std::wstring& argument) {
  const std::wstring plain = PlainSpelling(argument);
  const std::size_t start = plain.find_first_not_of(L"-/");
  if (start == 0 || start == std::wstring::npos) return std::wstring();
  std::wstring name = plain.substr(start, plain.find(L'=', start) - start);
  for (wchar_t& unit : name) {
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
  }
  return name;
}

// The right form for an argument that is a switch of this program spelt
// another way, or a silent switch of another installer; null for any other.
const wchar_t* RightFormFor(const std::wstring& argument) {
  if (argument == kSelftestSwitch || argument == kInstallSwitch || argument == kVersionSwitch ||
      argument == kLayoutSwitch || IsUnattendedOption(argument) || IsHelpSwitch(argument) ||
      argument == kUninstallSwitch || argument == kInteractiveOption) {
    return nullptr;
  }
  const std::wstring name = SwitchName(argument);
  if (name.empty()) return nullptr;
  for (const Spelling& spelling : kOwnSwitches) {
    if (name == spelling.name) return spelling.right_form;
  }
  for (const Spelling& spelling : kForeignSilentSwitches) {
    if (name == spelling.name) return spelling.right_form;
  }
  return nullptr;
}

// An argument inside the one-line error: quoted, every control character
// (a line break included) replaced, so the error stays one line.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  for (wchar_t unit : argument) {
    quoted.push_back(unit < 0x20 || unit == 0x7F ? kShownControlStandIn : unit);
  }
  return quoted + L"\"";
}

ProcessCommand UsageError(const std::wstring& reason, const wchar_t* usage = kUsage) {
  ProcessCommand command;
  command.mode = ProcessMode::kUsageError;
  command.usage_error = L"usage error: " + reason + L"; " + usage + kSeeHelp;
  return command;
}

ProcessCommand UnknownArgument(const std::wstring& argument, const wchar_t* usage = kUsage) {
  const wchar_t* right_form = RightFormFor(argument);
  return UsageError(L"unknown argument " + Quoted(argument) +
                        (right_form != nullptr ? std::wstring(L" (use ") + right_form + L")" : L""),
                    usage);
}

bool HasSwitch(const std::vector<std::wstring>& arguments, const wchar_t* name) {
  return arguments.size() > 1 &&
         std::find(arguments.begin() + 1, arguments.end(), name) != arguments.end();
}

bool HasInstallSwitch(const std::vector<std::wstring>& arguments) {
  return HasSwitch(arguments, kInstallSwitch);
}

// A value option's value: present, not empty, not an option in its place.
bool HasValueAt(const std::vector<std::wstring>& arguments, std::size_t i) {
  return i < arguments.size() && !arguments[i].empty() && arguments[i].compare(0, 2, L"--") != 0;
}

// "--uninstall" with its options: "--interactive" and "--log FILE", each once.
ProcessCommand ReadUninstallCommand(const std::vector<std::wstring>& arguments) {
  ProcessCommand command;
  command.mode = ProcessMode::kUninstall;
  std::vector<std::wstring> seen;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == kInstallSwitch) {
      return UsageError(L"--install and --uninstall together", kUninstallUsage);
    }
    if (argument != kUninstallSwitch && argument != kInteractiveOption && argument != kLogOption) {
      return UnknownArgument(argument, kUninstallUsage);
    }
    if (std::find(seen.begin(), seen.end(), argument) != seen.end()) {
      return UsageError(Quoted(argument) + L" given more than once", kUninstallUsage);
    }
    seen.push_back(argument);
    if (argument == kLogOption) {
      if (!HasValueAt(arguments, i + 1)) {
        return UsageError(Quoted(argument) + L" needs a value", kUninstallUsage);
      }
      command.options.log_path = arguments[++i];
    } else if (argument == kInteractiveOption) {
      command.options.interactive = true;
    }
  }
  return command;
}

// "--layout DIR" with --base-setup PATH and --log FILE, each at most once.
ProcessCommand ReadLayoutCommand(const std::vector<std::wstring>& arguments) {
  ProcessCommand command;
  command.mode = ProcessMode::kLayout;
  std::vector<std::wstring> seen;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == kInstallSwitch) {
      return UsageError(L"\"--layout\" and \"--install\" cannot be combined", kLayoutUsage);
    }
    if (argument != kLayoutSwitch && argument != kBaseSetupOption && argument != kLogOption) {
      if (IsUnattendedOption(argument)) {
        return UsageError(Quoted(argument) + L" cannot be used with --layout", kLayoutUsage);
      }
      return UnknownArgument(argument, kLayoutUsage);
    }
    if (std::find(seen.begin(), seen.end(), argument) != seen.end()) {
      return UsageError(Quoted(argument) + L" given more than once", kLayoutUsage);
    }
    seen.push_back(argument);
    if (!HasValueAt(arguments, i + 1)) {
      return UsageError(Quoted(argument) + L" needs a value", kLayoutUsage);
    }
    const std::wstring& value = arguments[++i];
    if (argument == kLayoutSwitch) {
      command.options.install.layout_dir = value;
    } else if (argument == kLogOption) {
      command.options.log_path = value;
    } else {
      command.options.install.base_setup_path = value;
    }
  }
  return command;
}

}  // namespace

bool HasSelftestSwitch(const std::vector<std::wstring>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == kSelftestSwitch) return true;
  }
  return false;
}

ProcessCommand ReadProcessCommand(const std::vector<std::wstring>& arguments) {
  ProcessCommand command;
  if (HasSelftestSwitch(arguments)) {
    command.mode = ProcessMode::kSelftest;
    return command;
  }
  if (arguments.size() > 1 && std::any_of(arguments.begin() + 1, arguments.end(), IsHelpSwitch)) {
    command.mode = ProcessMode::kHelp;
    return command;
  }
  if (arguments.size() > 1 &&
      std::find(arguments.begin() + 1, arguments.end(), kVersionSwitch) != arguments.end()) {
    command.mode = ProcessMode::kVersion;
    return command;
  }
  if (HasSwitch(arguments, kUninstallSwitch)) return ReadUninstallCommand(arguments);
  if (HasSwitch(arguments, kLayoutSwitch)) return ReadLayoutCommand(arguments);
  if (!HasInstallSwitch(arguments)) {
    // The window takes no argument: any argument, a word as much as a switch
    // this program does not have, is refused, so that a script's typing
    // mistake ends with 1639 instead of a window nobody is there to close.
    // The error names what helps most: an option that needs "--install",
    // else a switch spelt another way, else the first argument.
    if (arguments.size() <= 1) return command;  // the window
    if (std::find(arguments.begin() + 1, arguments.end(), kInteractiveOption) != arguments.end()) {
      return UsageError(std::wstring(L"\"") + kInteractiveOption + L"\" needs " + kUninstallSwitch,
                        kUninstallUsage);
    }
    const auto option = std::find_if(arguments.begin() + 1, arguments.end(), IsUnattendedOption);
    if (option != arguments.end()) return UsageError(Quoted(*option) + L" needs " + kInstallSwitch);
    const auto near_miss =
        std::find_if(arguments.begin() + 1, arguments.end(),
                     [](const std::wstring& a) { return RightFormFor(a) != nullptr; });
    return UnknownArgument(near_miss != arguments.end() ? *near_miss : arguments[1]);
  }

  command.mode = ProcessMode::kInstall;
  UnattendedOptions& options = command.options;
  std::vector<std::wstring> seen;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument == kInteractiveOption) {
      return UsageError(Quoted(argument) + L" needs " + kUninstallSwitch, kUninstallUsage);
    }
    if (argument != kInstallSwitch && !IsUnattendedOption(argument)) {
      return UnknownArgument(argument);
    }
    if (std::find(seen.begin(), seen.end(), argument) != seen.end()) {
      return UsageError(Quoted(argument) + L" given more than once");
    }
    seen.push_back(argument);
    if (argument == kBaseSetupOption || argument == kLogOption || argument == kFromOption) {
      // An option in place of the value means the value was left out.
      if (!HasValueAt(arguments, i + 1)) return UsageError(Quoted(argument) + L" needs a value");
      (argument == kLogOption    ? options.log_path
       : argument == kFromOption ? options.install.kit_dir
                                 : options.install.base_setup_path) = arguments[++i];
    } else if (argument == kSkipBaseOption) {
      options.install.skip_base = true;
    } else if (argument == kNoIntegrateOption) {
      options.install.no_integrate = true;
    } else if (argument == kRepairOption) {
      options.install.repair = true;
    }
  }
  if (!options.install.kit_dir.empty() && !options.install.base_setup_path.empty()) {
    // The kit holds the base setup program.
    return UsageError(L"\"--base-setup\" cannot be used with --from");
  }
  return command;
}

std::vector<std::wstring> HelpLines() {
  return {
      kUsage,
      L"       --layout DIR [--base-setup PATH] [--log FILE]",
      L"       --selftest",
      L"       --version",
      L"       --help | -h | /?",
      L"Without an argument the installation wizard opens; any other argument is refused (1639).",
      L"--install installs without a window, with the wizard's inputs:",
      L"  --base-setup PATH  a local base setup program (the setup-path field)",
      L"  --skip-base        skip the base product (the first check box)",
      L"  --no-integrate     no AI Skill integration (the second check box)",
      L"  --repair           Yes to the repair question of a corrupt installation",
      L"  --from DIR         install from an offline kit made with --layout, with no network request",
      L"  --log FILE         write the log to FILE",
      L"  exit code 0 installed, 1602 stopped, 1603 failed, 1610 repair needed, 1618 another run is active, 1639 usage error",
      L"--layout DIR makes an offline kit in DIR (an empty folder or a kit): the base setup",
      L"  program, the signed release and this program, each checked; --base-setup PATH",
      L"  takes the base setup program from a local file; exit code 0 when the kit is ready.",
      L"--selftest runs the security checks and prints one JSON line.",
      L"--version prints the product version.",
      kUninstallUsage,
      L"--uninstall removes what the installations recorded, without a window:",
      L"  --interactive      ask first and show the outcome in a box",
      L"  --log FILE         write the log to FILE",
      L"  exit code 0 removed, 1602 stopped or declined, 1603 failed or in use, 1605 not installed, 1618 another run is active, 1639 usage error",
      L"From cmd, start it with start /wait, for example",
      L"  start /wait Velmora-Veridod-Installer-v1.0.10-win64.exe --install --log C:\\logs\\install.log",
      L"  (without it cmd does not wait: the output lands after the prompt and %ERRORLEVEL% is not the exit code).",
  };
}

std::wstring VersionLine() { return std::wstring(L"Velmora-Veridod-Installer ") + kProductVersion; }

std::wstring LogFileUsageError(const std::wstring& path, unsigned long error) {
  // Built without UsageError, so the usage summary is not appended.
  return L"usage error: cannot create the log file " + Quoted(path) + L" (error " +
         std::to_wstring(error) + L"); nothing was done";
}

}  // namespace vlm
