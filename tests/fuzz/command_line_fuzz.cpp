// The process command line on any arguments. Input: UTF-16 units; zero units
// separate the arguments (the first is the program name).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "fuzz_input.h"

namespace {

using vlm::ProcessCommand;
using vlm::ProcessMode;
using vlm::UnattendedOptions;
using vlm::fuzz::Check;

// The arguments that say the same as `options`, in one fixed order.
std::vector<std::wstring> Canonical(const UnattendedOptions& options) {
  std::vector<std::wstring> argv = {L"setup.exe", vlm::kInstallSwitch};
  const vlm::InstallOptions& install = options.install;
  if (!install.base_setup_path.empty())
    argv.insert(argv.end(), {L"--base-setup", install.base_setup_path});
  if (install.skip_base) argv.push_back(L"--skip-base");
  if (install.no_integrate) argv.push_back(L"--no-integrate");
  if (install.repair) argv.push_back(L"--repair");
  if (!options.log_path.empty()) argv.insert(argv.end(), {L"--log", options.log_path});
  return argv;
}

// An argument that says "install" behind dashes or slashes, in any case.
bool SpellsInstall(const std::wstring& argument) {
  const std::size_t start = argument.find_first_not_of(L"-/");
  if (start == 0 || start == std::wstring::npos) return false;
  std::wstring name = argument.substr(start, argument.find(L'=', start) - start);
  for (wchar_t& unit : name) {
    if (unit >= L'A' && unit <= L'Z') unit = static_cast<wchar_t>(unit - L'A' + L'a');
  }
  return name == L"install";
}

bool Same(const UnattendedOptions& a, const UnattendedOptions& b) {
  return a.install.base_setup_path == b.install.base_setup_path &&
         a.install.skip_base == b.install.skip_base &&
         a.install.no_integrate == b.install.no_integrate && a.install.repair == b.install.repair &&
         a.log_path == b.log_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::wstring> argv =
      vlm::fuzz::SplitAt(vlm::fuzz::Utf16Units(data, size), L'\0');
  const ProcessCommand command = vlm::ReadProcessCommand(argv);
  const auto after_name = [&](const wchar_t* argument) {
    return static_cast<std::size_t>(std::count(argv.begin() + 1, argv.end(), argument));
  };

  // The self-test switch decides alone, as it always did.
  Check((command.mode == ProcessMode::kSelftest) == (after_name(vlm::kSelftestSwitch) > 0));
  // An error is one line, and only an error has a text.
  Check((command.mode == ProcessMode::kUsageError) == !command.usage_error.empty());
  for (wchar_t unit : command.usage_error) Check(unit >= 0x20 && unit != 0x7F);
  if (command.mode == ProcessMode::kWizard) {
    // No window for anything that reads as the switch of the run without one.
    Check(std::none_of(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), SpellsInstall));
  }
  if (command.mode == ProcessMode::kHelp) {
    Check(after_name(L"--help") + after_name(L"-h") + after_name(L"/?") > 0);
  }
  if (command.mode != ProcessMode::kInstall) return 0;

  // An accepted command holds the switch once, and says what its canonical
  // form says, whatever order it came in.
  Check(after_name(vlm::kInstallSwitch) == 1);
  const ProcessCommand again = vlm::ReadProcessCommand(Canonical(command.options));
  Check(again.mode == ProcessMode::kInstall && Same(again.options, command.options));
  return 0;
}
