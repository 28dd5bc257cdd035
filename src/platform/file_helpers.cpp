#include "platform/file_helpers.h"

#include <windows.h>

#include <algorithm>

#include "platform/handles.h"

namespace vlm {
namespace {

constexpr DWORD kReadPiece = 65536;

}  // namespace

bool ReadFileBounded(const std::wstring& path, std::string& out, std::uint64_t cap) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  return file && ReadOpenFileBounded(file.get(), out, cap);
}

bool ReadOpenFileBounded(void* file, std::string& out, std::uint64_t cap) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > cap) {
    return false;
  }
  std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const DWORD piece =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - offset, kReadPiece));
    DWORD got = 0;
    if (!ReadFile(file, &bytes[offset], piece, &got, nullptr) || got == 0) {
      return false;  // a failed read, or the file shrank
    }
    offset += got;
  }
  out = std::move(bytes);
  return true;
}

bool WriteFileNoReparse(const std::wstring& path, const char* data, std::uint64_t length) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so it must be ruled out before the reparse bit is
  // tested; otherwise a path that does not exist yet would be refused.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  if (length > MAXDWORD) return false;  // one write call carries the whole length
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  if (!HandleAttributesExclude(file.get(),
                               FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // An empty write ends here, with the file already created or truncated.
  if (length == 0) return true;
  DWORD written = 0;
  return WriteFile(file.get(), data, static_cast<DWORD>(length), &written, nullptr) &&
         written == length;
}

bool HandleAttributesExclude(void* handle, unsigned long refused_attributes) {
  BY_HANDLE_FILE_INFORMATION info = {};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & refused_attributes) == 0;
}

bool IsReparsePoint(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool FolderEntry::IsPlainFile() const {
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

std::optional<std::vector<FolderEntry>> ListFolder(const std::wstring& pattern) {
  WIN32_FIND_DATAW found = {};
  const UniqueFindHandle search(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                                 FindExSearchNameMatch, nullptr, 0));
  if (!search) return std::nullopt;
  std::vector<FolderEntry> entries;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const FILETIME& written = found.ftLastWriteTime;
    entries.push_back({name, found.dwFileAttributes,
                       (std::uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime});
  } while (FindNextFileW(search.get(), &found));
  return entries;
}

}  // namespace vlm
