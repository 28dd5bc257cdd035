/*
 * Finds out what the core installer wrote by comparing folder listings from before and after it,
 * and keeps the result as a record on disk. StepInventorySnapshot must run before the core
 * installer and StepInventory after it; they share the two snapshots in the run state. The second
 * step hashes the differences, merges them into the earlier record and replaces the file. Failures
 * become log lines, and inventory_written is set only once the new record is in place.
 */
#include "install/inventory.h"

#include <windows.h>

#include "messages/worker_protocol.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/held_files.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "trust/sha256.h"

namespace vlm {
namespace {

constexpr wchar_t kInventoryName[] = L"installed-files.txt";
// Far above any release's record; a bigger file is no record of ours.
constexpr std::uint64_t kInventoryCap = 64ull * 1024 * 1024;

constexpr DWORD kNotAPlainEntry = FILE_ATTRIBUTE_REPARSE_POINT;

// Windows hands sizes and times over as two 32-bit halves. The cast comes before the shift because
// a 32-bit value cannot be shifted by 32: high 1 and low 0 give 4294967296.
std::uint64_t Combine(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

void SnapshotFolder(const std::wstring& folder, const std::wstring& relative,
                    TreeSnapshot& snapshot) {
  // Its own search, not ListFolder: the record of each entry carries the
  // size and the write time, so nothing needs opening.
  WIN32_FIND_DATAW found = {};
  const UniqueFindHandle search(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found,
                                                 FindExSearchNameMatch, nullptr,
                                                 FIND_FIRST_EX_LARGE_FETCH));
  if (!search) return;
  // The search call has already filled in the first entry, so the body runs before the first
  // FindNextFileW.
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Must precede the directory test: a junction carries both attributes and would otherwise be
    // entered, leading out of the tree or round in a loop.
    if ((found.dwFileAttributes & kNotAPlainEntry) != 0) continue;  // never entered
    // Keys leave the root out, so both snapshots name a file alike: inside "releases", the entry
    // "v1" becomes "releases\v1".
    const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      SnapshotFolder(folder + L"\\" + name, path, snapshot);
    } else {
      snapshot[path] = {
          Combine(found.nFileSizeHigh, found.nFileSizeLow),
          Combine(found.ftLastWriteTime.dwHighDateTime, found.ftLastWriteTime.dwLowDateTime)};
    }
  } while (FindNextFileW(search.get(), &found));
}

// The entries of one folder's new and changed files; a file that cannot be
// hashed is named in a "! " line and left out.
void AddEntries(const std::wstring& root, InventoryFolder folder, const TreeSnapshot& before,
                std::vector<InventoryEntry>& entries) {
  const TreeSnapshot after = SnapshotTree(root);
  for (const ChangedFile& file : NewOrChangedFiles(before, after)) {
    const std::wstring full = root + L"\\" + file.path;
    InventoryEntry entry;
    entry.created = file.created;
    entry.folder = folder;
    // The record holds UTF-8, while the file calls keep using the wide path in `full`.
    entry.path = WideToUtf8(file.path);
    // The core installer has just written it: a scanner may still hold it.
    if (!RetryWhileHeld([&] { return Sha256FileHex(full, entry.sha256, entry.size); })) {
      PostLogLine(L"! 无法计算已安装文件的 SHA-256，卸载时将保留该文件：" + full);
      continue;
    }
    entries.push_back(std::move(entry));
  }
}

}  // namespace

TreeSnapshot SnapshotTree(const std::wstring& root) {
  TreeSnapshot snapshot;
  const DWORD attributes = GetFileAttributesW(root.c_str());
  if (root.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & kNotAPlainEntry) != 0) {
    // With a missing root the first snapshot is empty, so after a first installation each file
    // found counts as created.
    return snapshot;
  }
  SnapshotFolder(root, std::wstring(), snapshot);
  return snapshot;
}

std::wstring InventoryFilePath() {
  const std::wstring folder = InstallerFolderPath();
  return folder.empty() ? folder : folder + L"\\" + kInventoryName;
}

InventoryRead ReadInventoryFile(std::vector<InventoryEntry>& entries) {
  const std::wstring path = InventoryFilePath();
  if (path.empty()) return InventoryRead::kUnreadable;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // Tested before the attribute bits: INVALID_FILE_ATTRIBUTES has all of them set, and a missing
  // record would pass for an unreadable one. Only the two not-found errors mean absent; a refused
  // access, for example, means a record may well be there.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? InventoryRead::kAbsent
               : InventoryRead::kUnreadable;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | kNotAPlainEntry)) != 0) {
    return InventoryRead::kUnreadable;
  }
  std::string text;
  // ParseInventory fills `entries` only on success, so a refused record leaves the caller's list
  // as it was.
  if (!ReadFileBounded(path, text, kInventoryCap) || !ParseInventory(text, entries)) {
    return InventoryRead::kUnreadable;
  }
  return InventoryRead::kRead;
}

bool WriteInventoryFile(const std::vector<InventoryEntry>& entries) {
  const std::wstring folder = InstallerFolder();
  if (folder.empty()) return false;
  const std::wstring path = folder + L"\\" + kInventoryName;
  // In the same folder, hence on the same volume, where a rename is enough. The old record stays
  // whole until that rename.
  const std::wstring temporary = path + L".new";
  if (!WriteFileNoReparse(temporary, FormatInventory(entries))) {
    // DeleteFileW may overwrite the last error, so it is saved and put back for the caller, which
    // puts it in its message.
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    SetLastError(error);
    return false;
  }
  if (!RetryWhileHeld([&] {
        return MoveFileExW(temporary.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    SetLastError(error);
    return false;
  }
  return true;
}

void StepInventorySnapshot(InstallRunState& state) {
  // Taken after the core installer, these would already contain its files and the comparison would
  // find nothing.
  state.install_before = SnapshotTree(state.install_root);
  state.base_before = SnapshotTree(state.base_directory);
}

void StepInventory(InstallRunState& state) {
  std::vector<InventoryEntry> later;
  AddEntries(state.install_root, InventoryFolder::kInstallRoot, state.install_before, later);
  AddEntries(state.base_directory, InventoryFolder::kBaseProduct, state.base_before, later);
  std::vector<InventoryEntry> earlier;
  // An absent record is the normal first run and passes silently with an empty list. After an
  // unreadable one, a file that an earlier run created and this one rewrites is recorded as
  // changed, since the knowledge of its creation is lost.
  if (ReadInventoryFile(earlier) == InventoryRead::kUnreadable) {
    PostLogLine(L"! 原有的安装清单无法读取，已按本次安装重新记录：" + InventoryFilePath());
    earlier.clear();
  }
  std::vector<InventoryEntry> merged = MergeInventory(earlier, later);
  if (!WriteInventoryFile(merged)) {
    // Read at once, before the calls that build the message can replace it.
    const DWORD error = GetLastError();
    PostLogLine(L"! 无法写入安装清单（" + WindowsErrorWords(error, SystemErrorMessage(error)) +
                L"），卸载将无法删除本次安装的文件，也不会登记到 Windows 已安装程序列表。");
    return;
  }
  // Only now, with the record on disk, does the run state take the list, so the flag and the list
  // agree with the file.
  state.inventory = std::move(merged);
  state.inventory_written = true;
}

}  // namespace vlm
