/*
 * Lists the product among the current user's installed programs, with uninstall commands that run
 * the maintenance copy. The run step requires an intact release, a copy and an inventory, builds
 * the entry from the run state and writes it; the exists and delete functions work on the same
 * registry key. Writing and deleting return a Windows error code, 0 for success, and the step logs
 * a failed write without setting the run's error message.
 */
#include "install/programs_entry.h"

#include <windows.h>

#include "messages/worker_protocol.h"
#include "platform/failure_words.h"
#include "platform/handles.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/installed_release.h"

namespace vlm {
namespace {

constexpr wchar_t kDisplayName[] = L"Velmora-Veridod";
constexpr wchar_t kPublisher[] = L"Velmora";  // the version resource's company

// REG_SZ data is sized in bytes and includes the terminating null: "Velmora" takes (7 + 1) * 2 =
// 16.
LSTATUS SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LSTATUS SetNumber(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

}  // namespace

std::uint32_t WriteProgramsEntry(const ProgramsEntry& entry) {
  HKEY raw = nullptr;
  // Opens the key when it already exists, so a repeated install overwrites the values below and
  // leaves others in the key alone.
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kProgramsEntryKey, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  const UniqueRegKey key(raw);
  // Quoted for the two command lines, where a space in the path could otherwise split it;
  // DisplayIcon gets the bare path.
  const std::wstring program = Quoted(entry.maintenance_copy);
  const struct {
    const wchar_t* name;
    std::wstring value;
  } texts[] = {
      {L"DisplayName", kDisplayName},
      {L"DisplayVersion", entry.display_version},
      {L"Publisher", kPublisher},
      {L"InstallLocation", entry.install_location},
      {L"DisplayIcon", entry.maintenance_copy},
      {L"UninstallString", program + L" " + kUninstallArguments},
      {L"QuietUninstallString", program + L" " + kQuietUninstallArguments},
      {L"InstallDate", entry.install_date},
  };
  // The first failure ends the write, and values set before it stay in the key.
  for (const auto& text : texts) {
    status = SetText(key.get(), text.name, text.value);
    if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  }
  // NoModify and NoRepair at 1 tell Windows to offer neither action; EstimatedSize is in KiB.
  const struct {
    const wchar_t* name;
    DWORD value;
  } numbers[] = {
      {L"NoModify", 1},
      {L"NoRepair", 1},
      {L"EstimatedSize", entry.estimated_size_kib},
  };
  for (const auto& number : numbers) {
    status = SetNumber(key.get(), number.name, number.value);
    if (status != ERROR_SUCCESS) return static_cast<std::uint32_t>(status);
  }
  return 0;
}

bool ProgramsEntryExists() {
  HKEY raw = nullptr;
  const LSTATUS status =
      RegOpenKeyExW(HKEY_CURRENT_USER, kProgramsEntryKey, 0, KEY_QUERY_VALUE, &raw);
  const UniqueRegKey key(raw);
  // Any other failure, such as denied access, counts as an existing entry.
  return status != ERROR_FILE_NOT_FOUND;
}

std::uint32_t DeleteProgramsEntry() {
  const LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, kProgramsEntryKey);
  // A key already gone counts as deleted, so a repeated call succeeds.
  return status == ERROR_FILE_NOT_FOUND ? 0 : static_cast<std::uint32_t>(status);
}

void StepProgramsEntry(InstallRunState& state) {
  const std::wstring not_listed = L"，未登记到 Windows 已安装程序列表（卸载需手动进行）。";
  // A core installer that exits 0 has installed, whatever it left; without
  // an intact release to name there is no version to list, and no entry.
  const InstalledReleaseState installed = InspectInstalledRelease(state.install_root);
  if (installed.status != ReleaseStatus::kInstalled) return;
  // The uninstall commands start the copy, and the listed size is worked out from the inventory,
  // so lacking either means no new entry. One from an earlier run is left as it is.
  if (state.maintenance_copy.empty() || !state.inventory_written) {
    PostLogLine(L"! 缺少维护副本或安装清单" + not_listed);
    return;
  }
  SYSTEMTIME local = {};
  GetLocalTime(&local);
  ProgramsEntry entry;
  entry.display_version = Utf8ToWide(installed.installed_version);
  entry.install_location = state.install_root;
  entry.maintenance_copy = state.maintenance_copy;
  entry.estimated_size_kib = EstimatedSizeKiB(state.inventory, state.maintenance_copy_bytes);
  entry.install_date = InstallDateText(local.wYear, local.wMonth, local.wDay);
  const std::uint32_t error = WriteProgramsEntry(entry);
  if (error != 0) {
    PostLogLine(L"! 无法写入 Windows 已安装程序列表的条目（" +
                WindowsErrorWords(error, SystemErrorMessage(error)) + L"）" + not_listed);
  }
}

}  // namespace vlm
