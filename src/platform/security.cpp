/*
 * Builds a directory that only the current user and LocalSystem can open. The token's user SID
 * goes into an SDDL string, the string becomes a descriptor, and its DACL is applied through an
 * open handle to the directory. Failures leave their reason in the thread's last error, so cleanup
 * added on those paths must not overwrite it.
 */
#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <vector>

#include "platform/file_helpers.h"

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

bool HardenDirectoryAcl(const std::wstring& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) {
    // Only a system-category value is a Windows code; a generic one is an errno number and would
    // be misread.
    SetLastError(ec.category() == std::system_category() ? static_cast<DWORD>(ec.value()) : 0);
    return false;
  }

  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(kErrorReparsePointEncountered);
    return false;  // a junction or link put in place of the directory
  }

  const std::wstring sid = GetCurrentUserSidString();
  if (sid.empty()) return false;
  // P blocks entries inherited from the parent, OICI passes both entries on to files and
  // subfolders, and FA grants full access. `dacl` below points into this descriptor, which must
  // stay alive until SetSecurityInfo returns.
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

  // Backup semantics are required to open a directory; the reparse flag opens a link itself, not
  // its target.
  UniqueFileHandle directory(
      CreateFileW(path.c_str(), WRITE_DAC | READ_CONTROL,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!directory) return false;
  // Check again on the handle that is changed.
  SetLastError(ERROR_SUCCESS);
  if (!HandleAttributesExclude(directory.get(), FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (GetLastError() == ERROR_SUCCESS) SetLastError(kErrorReparsePointEncountered);
    return false;
  }
  const DWORD status =
      SetSecurityInfo(directory.get(), SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, dacl, nullptr);
  // SetSecurityInfo returns its error instead of setting the last error.
  SetLastError(status);
  return status == ERROR_SUCCESS;
}

}  // namespace vlm
