#include "app/command_line.h"

#include <algorithm>
#include <iterator>

#include "messages/shown_text.h"

namespace vlm {
namespace {

constexpr wchar_t kBaseSetupOption[] = L"--base-setup";
constexpr wchar_t kSkipBaseOption[] = L"--skip-base";
constexpr wchar_t kNoIntegrateOption[] = L"--no-integrate";
constexpr wchar_t kRepairOption[] = L"--repair";
constexpr wchar_t kLogOption[] = L"--log";

constexpr const wchar_t* kUnattendedOptions[] = {kBaseSetupOption, kSkipBaseOption,
                                                 kNoIntegrateOption, kRepairOption, kLogOption};

constexpr wchar_t kUsage[] =
    L"usage: --install [--base-setup PATH] [--skip-base] [--no-integrate] [--repair] [--log FILE]";

bool IsUnattendedOption(const std::wstring& argument) {
  return std::any_of(std::begin(kUnattendedOptions), std::end(kUnattendedOptions),
                     [&](const wchar_t* option) { return argument == option; });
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

ProcessCommand UsageError(const std::wstring& reason) {
  ProcessCommand command;
  command.mode = ProcessMode::kUsageError;
  command.usage_error = L"usage error: " + reason + L"; " + kUsage;
  return command;
}

bool HasInstallSwitch(const std::vector<std::wstring>& arguments) {
  return arguments.size() > 1 &&
         std::find(arguments.begin() + 1, arguments.end(), kInstallSwitch) != arguments.end();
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
  if (!HasInstallSwitch(arguments)) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      if (IsUnattendedOption(arguments[i])) {
        return UsageError(Quoted(arguments[i]) + L" needs " + kInstallSwitch);
      }
    }
    return command;  // the window; no other argument has a meaning
  }

  command.mode = ProcessMode::kInstall;
  UnattendedOptions& options = command.options;
  std::vector<std::wstring> seen;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    if (argument != kInstallSwitch && !IsUnattendedOption(argument)) {
      return UsageError(L"unknown argument " + Quoted(argument));
    }
    if (std::find(seen.begin(), seen.end(), argument) != seen.end()) {
      return UsageError(Quoted(argument) + L" given more than once");
    }
    seen.push_back(argument);
    if (argument == kBaseSetupOption || argument == kLogOption) {
      // An option in place of the value means the value was left out.
      if (i + 1 == arguments.size() || arguments[i + 1].empty() ||
          arguments[i + 1].compare(0, 2, L"--") == 0) {
        return UsageError(Quoted(argument) + L" needs a value");
      }
      (argument == kLogOption ? options.log_path : options.install.base_setup_path) =
          arguments[++i];
    } else if (argument == kSkipBaseOption) {
      options.install.skip_base = true;
    } else if (argument == kNoIntegrateOption) {
      options.install.no_integrate = true;
    } else if (argument == kRepairOption) {
      options.install.repair = true;
    }
  }
  return command;
}

}  // namespace vlm
