// The product's entry in the installed-programs list (Settings > Apps,
// Programs and Features, package managers): the per-user key
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora-Veridod.
// A record for Windows, not a setting: nothing of the installer reads its
// values back as paths.
#pragma once

#include <cstdint>
#include <string>

#include "install/run_state.h"

namespace vlm {

// The key's name under the Uninstall key: what a package manager calls the
// product code.
inline constexpr wchar_t kProgramsEntryName[] = L"Velmora-Veridod";
inline constexpr wchar_t kProgramsEntryKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velmora-Veridod";

// The command-line switches the entry's two uninstall commands give the
// maintenance copy.
inline constexpr wchar_t kUninstallArguments[] = L"--uninstall --interactive";
inline constexpr wchar_t kQuietUninstallArguments[] = L"--uninstall";

struct ProgramsEntry {
  std::wstring display_version;   // the installed release's X.Y.Z
  std::wstring install_location;  // the install root
  std::wstring maintenance_copy;  // DisplayIcon, and the program of both uninstall commands
  std::uint32_t estimated_size_kib = 0;
  std::wstring install_date;  // YYYYMMDD, local
};

// Creates or replaces the key with every value, strings as REG_SZ. The
// Windows error of the first step that failed, or 0.
std::uint32_t WriteProgramsEntry(const ProgramsEntry& entry);

// Whether the key is there; an unreadable one counts as there.
bool ProgramsEntryExists();

// Deletes the key; 0 also when it was not there, else the Windows error.
std::uint32_t DeleteProgramsEntry();

// Run step after the maintenance copy and the inventory: writes the entry
// when the installed state reads intact and both are in place. Without an
// intact release (a core installer that exited 0 and installed nothing)
// there is no version to list: no entry, and no line, as the run succeeded.
// Without the copy or the inventory, or when the write fails, a "! " line.
// The run goes on in every case.
void StepProgramsEntry(InstallRunState& state);

}  // namespace vlm
