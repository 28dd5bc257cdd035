// File primitives for everything that is trusted after writing or
// reading. All report failure by false or an empty result; none throws, none logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Reads the whole file into `out` when it is no larger than `cap` bytes.
// Follows reparse points (callers that must not, check first).
bool ReadFileBounded(const std::wstring& path, std::string& out, std::uint64_t cap);

// The same for a file open for reading, from its current position (the start
// for a new handle).
bool ReadOpenFileBounded(void* file, std::string& out, std::uint64_t cap);

// Creates or truncates `path` and writes `length` bytes; refuses a path that is
// a reparse point or a directory. May leave a partial file on failure.
bool WriteFileNoReparse(const std::wstring& path, const char* data, std::uint64_t length);
inline bool WriteFileNoReparse(const std::wstring& path, std::string_view data) {
  return WriteFileNoReparse(path, data.data(), data.size());
}

// True when the open handle's file information can be read and its attributes
// carry none of `refused_attributes` (FILE_ATTRIBUTE_* bits). Judging the open
// handle rather than the path catches a swap after an earlier path check.
bool HandleAttributesExclude(void* handle, unsigned long refused_attributes);

// True when the path's attributes are readable and carry the reparse-point bit.
bool IsReparsePoint(const std::wstring& path);

// One entry of a folder listing, as the folder's own record gives it.
struct FolderEntry {
  std::wstring name;               // without its folder
  std::uint32_t attributes = 0;    // FILE_ATTRIBUTE_* bits
  std::uint64_t last_written = 0;  // the last write time, a FILETIME's 100-ns ticks

  // Neither a folder nor a reparse point (a link of either kind).
  bool IsPlainFile() const;
};

// The entries that the search pattern finds (a folder and a name that may
// hold wildcards: Under(folder, L"*"), Under(folder, L"install-*.log")),
// without "." and "..", in the system's order; links are listed, never
// followed. Nullopt when the search finds nothing or cannot be made (the
// folder missing or unreadable), with the system's error.
std::optional<std::vector<FolderEntry>> ListFolder(const std::wstring& pattern);

}  // namespace vlm
