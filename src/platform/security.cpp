#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/file_helpers.h"
#include "platform/path.h"

namespace vlm {

std::wstring GetCurrentUserSidString() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::wstring();
  DWORD size = 0;
  // Expected to fail: it only reports the size, which varies with the SID's length.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::wstring();
  std::vector<unsigned char> buffer(size, 0);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::wstring();
  }
  // The SID pointer points into `buffer`, so the buffer must outlive the conversion.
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

namespace {

// The private DACL: the current user and LocalSystem, protected from
// inheritance. Empty on failure.
UniqueLocalMem UserOnlyDescriptor() {
  const std::wstring sid = GetCurrentUserSidString();
  if (sid.empty()) return UniqueLocalMem();
  return SecurityDescriptorFromSddl(L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)");
}

PACL DaclOf(const UniqueLocalMem& descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) ||
      !present) {
    return nullptr;
  }
  return dacl;
}

// The directory, opened to read and change its DACL; empty for a reparse
// point (checked again on the handle that is changed), with GetLastError()
// telling why.
UniqueFileHandle OpenDirectoryForDacl(const std::wstring& path) {
  UniqueFileHandle directory(
      CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory) return directory;
  SetLastError(ERROR_SUCCESS);
  if (!HandleAttributesExclude(directory.get(), FILE_ATTRIBUTE_REPARSE_POINT)) {
    const DWORD error =
        GetLastError() != ERROR_SUCCESS ? GetLastError() : kErrorReparsePointEncountered;
    directory.reset();
    SetLastError(error);
  }
  return directory;
}

bool SetPrivateDacl(HANDLE directory, PACL dacl) {
  const DWORD status = SetSecurityInfo(
      directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  SetLastError(status);
  return status == ERROR_SUCCESS;
}

// Whether the directory's DACL is protected and holds exactly the ACEs of
// `wanted`, in its order.
bool HasDacl(HANDLE directory, PACL wanted) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetSecurityInfo(directory, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                      &current, nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  const UniqueLocalMem descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(raw, &control, &revision) || !(control & SE_DACL_PROTECTED) ||
      current == nullptr || current->AceCount != wanted->AceCount) {
    return false;
  }
  for (DWORD i = 0; i < wanted->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* have = nullptr;
    ACCESS_ALLOWED_ACE* want = nullptr;
    if (!GetAce(current, i, reinterpret_cast<void**>(&have)) ||
        !GetAce(wanted, i, reinterpret_cast<void**>(&want)) ||
        have->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        have->Header.AceType != want->Header.AceType ||
        have->Header.AceFlags != want->Header.AceFlags || have->Mask != want->Mask ||
        !EqualSid(&have->SidStart, &want->SidStart)) {
      return false;
    }
  }
  return true;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The directory and any missing parents. True when it is a directory
// afterwards (a link to one too: the caller refuses links); otherwise false
// with the error of the directory that could not be made. Written out rather
// than std::filesystem::create_directories, whose library (paths, streams,
// locales) would be most of the executable's size for this one call.
bool MakeDirectories(const std::wstring& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  if (IsDirectory(path)) return true;
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::wstring trimmed = StripTrailingSeparators(path);
    const std::size_t cut = trimmed.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 0 && cut + 1 < trimmed.size()) {
      std::wstring parent = trimmed.substr(0, cut);
      if (parent.back() == L':') parent.push_back(L'\\');  // a drive's root, not its current folder
      if (!MakeDirectories(parent)) return false;
      if (CreateDirectoryW(path.c_str(), nullptr)) return true;
      error = GetLastError();
      if (IsDirectory(path)) return true;
    }
  }
  SetLastError(error);
  return false;
}

}  // namespace

bool HardenDirectoryAcl(const std::wstring& path) {
  if (!MakeDirectories(path)) return false;

  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(kErrorReparsePointEncountered);
    return false;  // a junction or link put in place of the directory
  }

  const UniqueLocalMem descriptor = UserOnlyDescriptor();
  const PACL dacl = DaclOf(descriptor);
  if (dacl == nullptr) return false;
  const UniqueFileHandle directory = OpenDirectoryForDacl(path);
  return directory && SetPrivateDacl(directory.get(), dacl);
}

bool KeepDirectoryUserOnly(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return HardenDirectoryAcl(path);  // made, or refused as before
  }
  const UniqueLocalMem descriptor = UserOnlyDescriptor();
  const PACL dacl = DaclOf(descriptor);
  if (dacl == nullptr) return false;
  const UniqueFileHandle directory = OpenDirectoryForDacl(path);
  if (!directory) return false;
  return HasDacl(directory.get(), dacl) || SetPrivateDacl(directory.get(), dacl);
}

}  // namespace vlm
