#include "platform/workspace.h"

#include <windows.h>
#include <aclapi.h>
#include <rpc.h>
#include <sddl.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/file_helpers.h"
#include "platform/handles.h"

namespace vlm {

std::wstring GetCurrentUserSidString() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::wstring();
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> buffer(size, 0);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::wstring();
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LPWSTR raw = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &raw)) return std::wstring();
  UniqueLocalMem owned(raw);
  return std::wstring(raw);
}

UniqueLocalMem SecurityDescriptorFromSddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return UniqueLocalMem();
  }
  return UniqueLocalMem(raw);
}

bool HardenDirectoryAcl(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return false;

  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;  // a junction or link put in place of the workspace
  }

  const std::wstring sid = GetCurrentUserSidString();
  if (sid.empty()) return false;
  const UniqueLocalMem descriptor =
      SecurityDescriptorFromSddl(L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)");
  if (!descriptor) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present ||
      dacl == nullptr) {
    return false;
  }

  UniqueFileHandle directory(
      CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory) return false;
  // Check again on the handle that is changed.
  if (!HandleAttributesExclude(directory.get(), FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  const DWORD status =
      SetSecurityInfo(directory.get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl, nullptr);
  return status == ERROR_SUCCESS;
}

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

}  // namespace

std::wstring MakeUniqueTempDir(const std::wstring& prefix) {
  std::wstring path = FreshTempDirName(prefix);
  if (path.empty() || !HardenDirectoryAcl(path)) return std::wstring();
  return path;
}

namespace {

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes a link itself, never what it points to.
bool RemoveLink(const std::wstring& path, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && RemoveDirectoryW(path.c_str())) return true;
  return DeleteFileW(path.c_str()) != FALSE;
}

}  // namespace

// Written out rather than std::filesystem::remove_all: the MinGW library
// descends into directory links and would delete the files they point to.
bool RemoveTree(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return IsMissing(GetLastError());
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return RemoveLink(path, attributes);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return DeleteFileW(path.c_str()) != FALSE;

  DWORD first_error = ERROR_SUCCESS;
  WIN32_FIND_DATAW entry = {};
  HANDLE raw = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &entry,
                                FindExSearchNameMatch, nullptr, 0);
  if (raw != INVALID_HANDLE_VALUE) {
    ScopeExit close_search([raw] { FindClose(raw); });
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      if (!RemoveTree(path + L"\\" + name) && first_error == ERROR_SUCCESS) {
        first_error = GetLastError();
      }
    } while (FindNextFileW(raw, &entry));
  }
  if (RemoveDirectoryW(path.c_str()) && first_error == ERROR_SUCCESS) return true;
  // The first entry that could not go says why (one held open by another process, say).
  if (first_error != ERROR_SUCCESS) SetLastError(first_error);
  return false;
}

namespace {

constexpr std::size_t kWorkspaceDigits = 24;
constexpr wchar_t kLiveMarkerSuffix[] = L".live";

bool HasWorkspaceName(const std::wstring& name, const std::wstring& prefix) {
  if (name.size() != prefix.size() + kWorkspaceDigits) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  }
  return true;
}

}  // namespace

LiveWorkspace MakeLiveTempDir(const std::wstring& prefix) {
  LiveWorkspace workspace;
  const std::wstring path = FreshTempDirName(prefix);
  if (path.empty()) return workspace;
  // The marker exists before the directory, so a cleanup never sees the
  // directory of a live owner without its held marker.
  workspace.marker.reset(CreateFileW((path + kLiveMarkerSuffix).c_str(), GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!workspace.marker) return workspace;
  if (!HardenDirectoryAcl(path)) {
    RemoveTree(path);
    workspace.marker.reset();
    return workspace;
  }
  workspace.path = path;
  return workspace;
}

void RemoveStaleWorkspaces(const std::wstring& prefix) {
  const std::wstring folder = TempFolder();
  if (folder.empty()) return;
  std::vector<std::wstring> candidates;
  WIN32_FIND_DATAW entry = {};
  HANDLE raw = FindFirstFileExW((folder + prefix + L"*").c_str(), FindExInfoBasic, &entry,
                                FindExSearchNameMatch, nullptr, 0);
  if (raw == INVALID_HANDLE_VALUE) return;
  {
    ScopeExit close_search([raw] { FindClose(raw); });
    do {
      const DWORD attributes = entry.dwFileAttributes;
      const bool plain_directory =
          (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (plain_directory && HasWorkspaceName(entry.cFileName, prefix)) {
        candidates.push_back(folder + entry.cFileName);
      }
    } while (FindNextFileW(raw, &entry));
  }
  for (const std::wstring& path : candidates) {
    // A live owner holds its marker without delete sharing: the deletion
    // fails and the workspace stays. Gone or deleted: the owner has ended.
    if (!DeleteFileW((path + kLiveMarkerSuffix).c_str()) && !IsMissing(GetLastError())) continue;
    RemoveTree(path);
  }
}

}  // namespace vlm
