/*
 * Builds and recognises saved log names, orders the logs among a folder's files, and masks the
 * profile path in a log's text. SavedLogName drops separators from a time stamp, and
 * IsSavedLogName tests for the shape that leaves. SavedLogsNewestFirst filters by that test and
 * sorts, and SavedLogsBeyondNewest takes the tail of its result.
 */
#include "install/saved_log_rules.h"

#include <algorithm>

#include "platform/ascii_lower.h"

namespace vlm {
namespace {

constexpr wchar_t kPrefix[] = L"install-";
constexpr wchar_t kSuffix[] = L".log";
// "20261219T093139.179Z": digits, with the T, the dot and the Z in their places.
constexpr wchar_t kShape[] = L"00000000T000000.000Z";

}  // namespace

std::wstring SavedLogName(const std::wstring& stamp) {
  std::wstring name = kPrefix;
  for (wchar_t c : stamp) {
    if (c != L'-' && c != L':') name.push_back(c);
  }
  return name + kSuffix;
}

bool IsSavedLogName(const std::wstring& name) {
  const std::wstring prefix = kPrefix;
  const std::wstring suffix = kSuffix;
  const std::wstring shape = kShape;
  // This must come first: it keeps the subtraction and the indexing below in range. A name has 8 +
  // 20 + 4 = 32 characters.
  if (name.size() != prefix.size() + shape.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const wchar_t c = name[prefix.size() + i];
    // A 0 in the shape accepts any digit, so a month of 99 passes too.
    if (shape[i] == L'0' ? (c < L'0' || c > L'9') : c != shape[i]) return false;
  }
  return true;
}

std::vector<std::wstring> SavedLogsNewestFirst(const std::vector<FolderFile>& files) {
  std::vector<FolderFile> logs;
  for (const FolderFile& file : files) {
    if (IsSavedLogName(file.name)) logs.push_back(file);
  }
  std::sort(logs.begin(), logs.end(), [](const FolderFile& a, const FolderFile& b) {
    return a.written != b.written ? a.written > b.written : a.name > b.name;
  });
  std::vector<std::wstring> names;
  names.reserve(logs.size());
  for (FolderFile& log : logs) names.push_back(std::move(log.name));
  return names;
}

std::vector<std::wstring> SavedLogsBeyondNewest(const std::vector<FolderFile>& files,
                                                std::size_t keep) {
  std::vector<std::wstring> logs = SavedLogsNewestFirst(files);
  if (logs.size() <= keep) return {};
  // Walks back from the oldest: of 12 logs with `keep` 10, it yields the 12th and then the 11th
  // newest. The size check above keeps the end iterator in range.
  std::vector<std::wstring> beyond(logs.rbegin(), logs.rend() - static_cast<std::ptrdiff_t>(keep));
  return beyond;
}

std::string RedactProfilePath(std::string_view text, std::string_view profile) {
  // An empty profile would match at every position without moving `start`, and the loop would not
  // end.
  if (profile.empty()) return std::string(text);
  // Only the search uses the lowered copies; their offsets index `text`, so lowering must not
  // change lengths.
  const std::string lower_text = AsciiLower(text);
  const std::string lower_profile = AsciiLower(profile);
  std::string redacted;
  std::size_t start = 0;
  for (std::size_t found; (found = lower_text.find(lower_profile, start)) != std::string::npos;
       start = found + profile.size()) {
    redacted.append(text.substr(start, found - start));
    redacted += "%USERPROFILE%";
  }
  redacted.append(text.substr(start));
  return redacted;
}

}  // namespace vlm
