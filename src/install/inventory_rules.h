// The rules of the inventory of what the core installer installed: which
// files a run created or changed (from two snapshots of a folder), the record
// of them kept in the installer's folder, merged across runs, and what an
// uninstall may remove. Win32-free, so it also builds on the host.
//
// The record is UTF-8 text, one header line and one line a file:
//   vlm-installed-files 1
//   created<TAB>install<TAB>1234<TAB><64 hex digits><TAB>releases\v1.0.10\release.json
// the kind (created: the file was not there before the run that first
// recorded it; changed: it was there and the core installer changed it, so
// an uninstall keeps it), the folder it is under (install: the install root;
// base: the base product's folder), its size, its SHA-256 and its path
// relative to that folder, with backslashes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// What a snapshot knows of a file without reading it.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t write_time = 0;  // the file's last write time as the system gives it
};

// The plain files under a folder, by their path relative to it (backslashes),
// links neither entered nor listed.
using TreeSnapshot = std::map<std::wstring, FileFacts>;

struct ChangedFile {
  std::wstring path;  // relative, as in the snapshot
  bool created = false;
};

// The files of `after` that `before` lacks (created) or knew with another
// size or write time (changed), in path order.
std::vector<ChangedFile> NewOrChangedFiles(const TreeSnapshot& before, const TreeSnapshot& after);

enum class InventoryFolder { kInstallRoot, kBaseProduct };

struct InventoryEntry {
  bool created = false;  // false: it was there before and the core installer changed it
  InventoryFolder folder = InventoryFolder::kInstallRoot;
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
  std::string path;    // UTF-8, relative to the folder, backslashes
};

// A relative path an uninstall may form under its folder: pieces separated
// by single backslashes, none empty, "." or "..", no slash, colon or control
// character. Anything else in a record is refused, whatever wrote it.
bool IsPlainRelativePath(std::string_view path);

std::string FormatInventory(const std::vector<InventoryEntry>& entries);

// False, leaving `entries` alone, when the text is not a whole record: a
// wrong header, a line of another shape, a path that IsPlainRelativePath
// refuses, a digest that is not 64 lower-case hex digits, or a path twice.
bool ParseInventory(std::string_view text, std::vector<InventoryEntry>& entries);

// The earlier record with the later run's entries: a later entry of a file
// replaces the earlier one, but a file the earlier record says a run created
// stays created (a later run that rewrites it only changes what it holds).
// Sorted by folder and path.
std::vector<InventoryEntry> MergeInventory(const std::vector<InventoryEntry>& earlier,
                                           const std::vector<InventoryEntry>& later);

// The folders above the paths, deepest first (each once), not the folder the
// paths are relative to: the order in which an uninstall removes the empty ones.
std::vector<std::string> FoldersBottomUp(const std::vector<std::string>& paths);

// The size the installed-programs entry shows: the recorded files and the
// maintenance copy, in KiB rounded up, at most 0xFFFFFFFF.
std::uint32_t EstimatedSizeKiB(const std::vector<InventoryEntry>& entries,
                               std::uint64_t extra_bytes);

// "YYYYMMDD", as the installed-programs entry's InstallDate is written.
std::wstring InstallDateText(int year, int month, int day);

}  // namespace vlm
