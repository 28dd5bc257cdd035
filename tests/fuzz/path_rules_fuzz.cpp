// Splitting PATH and the path rules the Python search applies to its entries
// (roots, device paths, trailing separators, joins); the user PATH entry rules. Input: UTF-16
// units, the PATH value, then after a zero unit (if any) the directory to look for and append.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "install/user_path_rules.h"
#include "platform/ascii_lower.h"
#include "platform/path.h"
#include "trust/path_search.h"

namespace {

using vlm::fuzz::Check;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// What the search compares with the current directory, before links are resolved.
std::wstring ComparisonKey(std::wstring_view piece) {
  return vlm::AsciiLower(vlm::StripTrailingSeparators(vlm::DevicePathToDrivePath(piece)));
}

void CheckPiece(const std::wstring& piece) {
  Check(!piece.empty() && piece.find(L';') == std::wstring::npos);

  const std::wstring stripped = vlm::StripTrailingSeparators(piece);
  Check(!stripped.empty() && piece.compare(0, stripped.size(), stripped) == 0);
  Check(vlm::StripTrailingSeparators(stripped) == stripped);
  for (std::size_t i = stripped.size(); i < piece.size(); ++i) Check(IsSeparator(piece[i]));

  const std::wstring drive_path = vlm::DevicePathToDrivePath(piece);
  Check(vlm::DevicePathToDrivePath(drive_path) == drive_path);
  if (drive_path != piece) {
    // Only a device prefix went; what is left is an absolute drive path.
    Check(drive_path.size() >= 3 && drive_path[1] == L':' && IsSeparator(drive_path[2]));
    Check(vlm::IsAbsolutePathPiece(drive_path) && vlm::IsAbsolutePathPiece(piece));
  }
  // A drive path in any device-path form compares like the plain path.
  if (vlm::IsAbsolutePathPiece(piece) && piece[1] == L':') {
    const std::wstring key = ComparisonKey(piece);
    for (const wchar_t* prefix : {L"\\\\?\\", L"\\\\.\\", L"//?/", L"//./"}) {
      Check(ComparisonKey(prefix + piece) == key);
    }
    Check(ComparisonKey(piece + L"\\") == key);
  }

  // A root is a drive root or begins with two separators, and an absolute
  // piece has one of at least three units.
  const std::size_t root = vlm::RootLength(piece);
  Check(root <= piece.size());
  if (root > 0) {
    Check((root == 3 && piece[1] == L':' && IsSeparator(piece[2])) ||
          (IsSeparator(piece[0]) && IsSeparator(piece[1])));
  }
  if (vlm::IsAbsolutePathPiece(piece)) Check(root >= 3);
  Check(vlm::Under(piece, L"x") == piece + L"\\x");
  Check(vlm::Under(L"", piece.c_str()).empty());

  const std::wstring lower = vlm::AsciiLower(piece);
  Check(lower.size() == piece.size());
  Check(vlm::NamesStoreAliasFolder(piece) == (lower.find(L"\\windowsapps") != std::wstring::npos ||
                                              lower.find(L"/windowsapps") != std::wstring::npos));
  if (vlm::IsAbsolutePathPiece(piece)) Check(piece.size() >= 3);
  Check(!vlm::IsAbsolutePathPiece(L"\"" + piece));  // a quote makes it relative
}

std::u16string Utf16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

std::wstring EntryKey(std::wstring_view entry) {
  while (!entry.empty() && (entry.back() == L'\\' || entry.back() == L' ')) entry.remove_suffix(1);
  return vlm::AsciiLower(entry);
}

void CheckUserPath(const std::wstring& value, const std::wstring& directory) {
  // Every entry is examined but the empty rest after a final ";".
  std::vector<std::wstring> entries = vlm::fuzz::SplitAt(value, L';');
  if (entries.back().empty()) entries.pop_back();
  bool present = false;
  for (const std::wstring& entry : entries) {
    if (EntryKey(entry) == vlm::AsciiLower(directory)) present = true;
  }
  const std::u16string path_value = Utf16(value);
  const std::u16string wanted = Utf16(directory);
  Check(vlm::UserPathHasEntry(path_value, wanted) == present);

  const std::u16string appended = vlm::AppendUserPathEntry(path_value, wanted);
  Check(appended == (path_value.empty() ? wanted : path_value + u";" + wanted));
  // Appending keeps what was there; the directory itself then counts as
  // present unless it cannot be one entry that compares as itself.
  Check(!present || vlm::UserPathHasEntry(appended, wanted));
  const bool one_plain_entry = !directory.empty() && directory.find(L';') == std::wstring::npos &&
                               EntryKey(directory) == vlm::AsciiLower(directory);
  if (one_plain_entry) {
    Check(vlm::UserPathHasEntry(appended, wanted));
    Check(vlm::UserPathHasEntry(Utf16(directory + L"\\\\ \\"), wanted));
    // Removing undoes adding, and leaves no entry that names the directory.
    if (!present) Check(vlm::RemoveUserPathEntry(appended, wanted) == path_value);
    Check(!vlm::UserPathHasEntry(vlm::RemoveUserPathEntry(path_value, wanted), wanted));
  }
  if (!present) Check(vlm::RemoveUserPathEntry(path_value, wanted) == path_value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring units = vlm::fuzz::Utf16Units(data, size);
  const std::size_t zero = units.find(L'\0');
  const std::wstring value = units.substr(0, zero);
  CheckUserPath(value, zero == std::wstring::npos ? std::wstring() : units.substr(zero + 1));
  const std::vector<std::wstring> pieces = vlm::SplitPathVariable(value);
  // The pieces are the value's non-empty runs between semicolons, in order.
  std::wstring joined;
  for (const std::wstring& piece : vlm::fuzz::SplitAt(value, L';')) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += L';';
    joined += piece;
  }
  std::wstring rejoined;
  for (const std::wstring& piece : pieces) {
    if (!rejoined.empty()) rejoined += L';';
    rejoined += piece;
    CheckPiece(piece);
  }
  Check(rejoined == joined);
  return 0;
}
