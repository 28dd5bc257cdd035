#include "platform/workspace.h"

#include <windows.h>
#include <rpc.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/file_helpers.h"
#include "platform/held_files.h"
#include "platform/path.h"
#include "platform/security.h"

namespace vlm {
namespace {

// The user's temporary folder with a trailing separator; empty when it cannot be read.
std::wstring TempFolder() {
  const DWORD needed = GetTempPathW(0, nullptr);
  if (needed < 1 || needed > 4096) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length >= buffer.size()) return std::wstring();
  std::wstring path(buffer.data(), length);
  if (path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  return path;
}

// Temporary folder + prefix + 24 lower-case hex digits from a fresh UUID;
// nothing is created. Empty when the temporary folder cannot be read.
std::wstring FreshTempDirName(const std::wstring& prefix) {
  std::wstring path = TempFolder();
  if (path.empty()) return path;

  UUID uuid = {};
  UuidCreate(&uuid);
  wchar_t digits[64] = {};
  // 24 digits of fixed width: they always fit.
  static_cast<void>(std::swprintf(digits, 64, L"%08lx%04x%04x%02x%02x%02x%02x",
                                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3,
                                  uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3]));
  path += prefix;
  path += digits;
  return path;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// FileDispositionInfoEx (21 in the Windows SDK). MinGW-w64's header hides the
// name behind a version test that no _WIN32_WINNT value passes.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Deletes the entry itself, links not followed, without clearing its
// read-only bit. Fails where the system lacks the flag (before Windows 10
// 1809), so the entry stays.
bool DeleteIgnoringReadOnly(const std::wstring& path) {
  UniqueFileHandle entry(CreateFileW(
      path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) return false;
  FILE_DISPOSITION_INFO_EX disposition = {FILE_DISPOSITION_FLAG_DELETE |
                                          FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  const BOOL marked = SetFileInformationByHandle(entry.get(), kFileDispositionInfoEx, &disposition,
                                                 sizeof(disposition));
  const DWORD error = GetLastError();
  entry.reset();  // the deletion happens as the handle closes
  SetLastError(error);
  return marked != FALSE;
}

// How a read-only entry is removed.
enum class ReadOnlyRule {
  kKeepTheBit,              // only by the delete that ignores it, else it stays
  kClearOnASingleLinkFile,  // a plain file of one name may lose the bit first
};

// Deletes a read-only plain file that has no other name: its bit then belongs
// to nothing that outlives it. The test and the deletion are on one handle,
// so they are of one file. False, changing nothing, for a file of more than
// one link, a directory or a link.
bool DeleteSingleLinkReadOnlyFile(const std::wstring& path) {
  UniqueFileHandle entry(
      CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry) return false;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(entry.get(), &info)) return false;
  if (info.nNumberOfLinks != 1 ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  FILE_BASIC_INFO basic = {};
  const DWORD writable = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  basic.FileAttributes = writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL;
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (!SetFileInformationByHandle(entry.get(), FileBasicInfo, &basic, sizeof(basic)) ||
      !SetFileInformationByHandle(entry.get(), FileDispositionInfo, &disposition,
                                  sizeof(disposition))) {
    return false;
  }
  const DWORD error = GetLastError();
  entry.reset();  // the deletion happens as the handle closes
  SetLastError(error);
  return true;
}

// Removes one entry whose contents, for a directory, are gone; a link itself,
// never what it points to.
bool RemoveEntry(const std::wstring& path, DWORD attributes, ReadOnlyRule rule) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    if (DeleteIgnoringReadOnly(path)) return true;
    const DWORD error = GetLastError();
    if (rule == ReadOnlyRule::kClearOnASingleLinkFile && DeleteSingleLinkReadOnlyFile(path)) {
      return true;
    }
    SetLastError(error);
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (RemoveDirectoryW(path.c_str())) return true;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  }
  return DeleteFileW(path.c_str()) != FALSE;
}

// Marks a file held through `file` (opened with DELETE access) for deletion
// when that handle closes.
void DeleteWhenClosed(HANDLE file) {
  FILE_DISPOSITION_INFO disposition = {TRUE};
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
}

// Written out rather than std::filesystem::remove_all: the MinGW library
// descends into directory links and would delete the files they point to, and
// it clears read-only bits.
bool RemoveTreeWith(const std::wstring& path, ReadOnlyRule rule) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return IsMissing(GetLastError());

  DWORD first_error = ERROR_SUCCESS;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const FolderEntry& entry :
         ListFolder(Under(path, L"*")).value_or(std::vector<FolderEntry>())) {
      if (!RemoveTreeWith(Under(path, entry.name.c_str()), rule) && first_error == ERROR_SUCCESS) {
        first_error = GetLastError();
      }
    }
  }
  if (RemoveEntry(path, attributes, rule) && first_error == ERROR_SUCCESS) return true;
  // The first entry that could not go says why (one held open by another process, say).
  if (first_error != ERROR_SUCCESS) SetLastError(first_error);
  return false;
}

}  // namespace

std::wstring MakeUniqueTempDir(const std::wstring& prefix) {
  std::wstring path = FreshTempDirName(prefix);
  if (path.empty() || !HardenDirectoryAcl(path)) return std::wstring();
  return path;
}

bool RemoveTree(const std::wstring& path) {
  return RemoveTreeWith(path, ReadOnlyRule::kKeepTheBit);
}

bool RemoveWorkspace(const std::wstring& path) {
  if (path.empty()) return false;  // no workspace was made
  return RetryRemovalWhileHeld(
      [&path] { return RemoveTreeWith(path, ReadOnlyRule::kClearOnASingleLinkFile); });
}

namespace {

constexpr std::size_t kWorkspaceDigits = 24;
constexpr wchar_t kLiveMarkerSuffix[] = L".live";
constexpr std::size_t kLiveMarkerSuffixLength = sizeof(kLiveMarkerSuffix) / sizeof(wchar_t) - 1;
constexpr ULONGLONG kFileTimeUnitsPerDay = 24ULL * 60 * 60 * 10000000;

bool HasWorkspaceName(const std::wstring& name, const std::wstring& prefix) {
  if (name.size() != prefix.size() + kWorkspaceDigits) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

ULONGLONG FileTimeValue(const FILETIME& time) {
  return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// True when the entry, and everything in it for a plain directory, was
// created and last written before `cutoff`. Times are read on a handle to
// each entry, which holds the times of a file that is still open for writing
// (the directory's copy may lag), and opened for attributes only, with every
// sharing, so an owner's own opens are never refused. False when anything
// cannot be read.
bool UnchangedSince(const std::wstring& path, ULONGLONG cutoff) {
  BY_HANDLE_FILE_INFORMATION info = {};
  {
    const UniqueFileHandle entry(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry || !GetFileInformationByHandle(entry.get(), &info)) return false;
  }
  // A copy keeps its source's write time but is created anew; an extracted
  // file may carry its archive member's time as its write time.
  if (FileTimeValue(info.ftCreationTime) >= cutoff ||
      FileTimeValue(info.ftLastWriteTime) >= cutoff) {
    return false;
  }
  const DWORD attributes = info.dwFileAttributes;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return true;
  }
  const std::optional<std::vector<FolderEntry>> entries = ListFolder(Under(path, L"*"));
  return entries && std::all_of(entries->begin(), entries->end(), [&](const FolderEntry& entry) {
           return UnchangedSince(Under(path, entry.name.c_str()), cutoff);
         });
}

}  // namespace

LiveWorkspace::LiveWorkspace(LiveWorkspace&& other) noexcept
    : path_(std::exchange(other.path_, std::wstring())), marker_(std::move(other.marker_)) {}

LiveWorkspace& LiveWorkspace::operator=(LiveWorkspace&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, std::wstring());
    marker_ = std::move(other.marker_);
  }
  return *this;
}

LiveWorkspace::~LiveWorkspace() { Remove(); }

void LiveWorkspace::Remove() {
  if (path_.empty()) return;
  if (RemoveWorkspace(path_)) DeleteWhenClosed(marker_.get());
  marker_.reset();
  path_.clear();
}

LiveWorkspace MakeLiveTempDir(const std::wstring& prefix) {
  LiveWorkspace workspace;
  const std::wstring path = FreshTempDirName(prefix);
  if (path.empty()) return workspace;
  // The marker exists before the directory and goes after it, so a cleanup
  // never sees the directory of a live owner without its held marker.
  workspace.marker_.reset(CreateFileW((path + kLiveMarkerSuffix).c_str(), DELETE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!workspace.marker_) return workspace;
  workspace.path_ = path;
  if (!HardenDirectoryAcl(path)) workspace.Remove();
  return workspace;
}

void RemoveStaleWorkspaces(const std::wstring& prefix) {
  const std::wstring folder = TempFolder();
  if (folder.empty()) return;
  // Workspace names seen as a plain directory or as a marker (a run killed
  // before it made its directory leaves the marker alone).
  std::set<std::wstring> names;
  for (const FolderEntry& entry :
       ListFolder(folder + prefix + L"*").value_or(std::vector<FolderEntry>())) {
    const DWORD attributes = entry.attributes;
    std::wstring name = entry.name;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && name.size() > kLiveMarkerSuffixLength &&
        name.compare(name.size() - kLiveMarkerSuffixLength, kLiveMarkerSuffixLength,
                     kLiveMarkerSuffix) == 0) {
      name.resize(name.size() - kLiveMarkerSuffixLength);
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      continue;
    }
    if (HasWorkspaceName(name, prefix)) names.insert(name);
  }

  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG cutoff = FileTimeValue(now) - kUnchangedWorkspaceDays * kFileTimeUnitsPerDay;
  for (const std::wstring& name : names) {
    const std::wstring path = folder + name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool absent = attributes == INVALID_FILE_ATTRIBUTES && IsMissing(GetLastError());
    const bool plain_directory = attributes != INVALID_FILE_ATTRIBUTES &&
                                 (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (!absent && !plain_directory) continue;  // a link or a file under the name, or unreadable
    // Opening the marker for deleting, with no sharing, fails while its owner
    // holds it; once taken, no one else has it.
    const UniqueFileHandle marker(CreateFileW((path + kLiveMarkerSuffix).c_str(), DELETE, 0,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
    if (marker) {
      if (!HandleAttributesExclude(marker.get(), FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      if (RemoveTree(path)) DeleteWhenClosed(marker.get());
      continue;
    }
    if (!IsMissing(GetLastError())) continue;  // held by its owner, or unreadable
    if (plain_directory && UnchangedSince(path, cutoff)) RemoveTree(path);
  }
}

}  // namespace vlm
