// Which saved logs are kept and which is newest, on any folder. Input: nine
// bytes a file: the first chooses a saved log's name (even) or another name
// (odd) and with the others its digits; the other eight are its write time,
// little-endian, so that equal times occur. A name already given is left
// out: a folder holds each name once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "install/saved_log_rules.h"

namespace {

using vlm::FolderFile;
using vlm::fuzz::Check;

std::vector<FolderFile> FilesOf(const std::uint8_t* data, std::size_t size) {
  std::vector<FolderFile> files;
  std::set<std::wstring> names;
  for (std::size_t at = 0; at + 9 <= size; at += 9) {
    std::uint64_t written = 0;
    std::wstring digits;
    for (std::size_t i = 0; i < 8; ++i) {
      written |= std::uint64_t{data[at + 1 + i]} << (8 * i);
      digits.push_back(static_cast<wchar_t>(L'0' + (data[at + 1 + i] >> 4) % 10));
      digits.push_back(static_cast<wchar_t>(L'0' + (data[at + 1 + i] & 15) % 10));
    }
    digits.push_back(static_cast<wchar_t>(L'0' + data[at] % 10));
    const std::wstring name = L"install-" + digits.substr(0, 8) + L"T" + digits.substr(8, 6) +
                              L"." + digits.substr(14, 3) + L"Z.log";
    FolderFile file{data[at] % 2 == 0 ? name : L"notes-" + digits + L".txt", written};
    if (names.insert(file.name).second) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<FolderFile> files = FilesOf(data, size);
  const std::vector<std::wstring> newest = vlm::SavedLogsNewestFirst(files);
  // Every saved log once, nothing else.
  std::set<std::wstring> logs;
  for (const FolderFile& file : files) {
    if (vlm::IsSavedLogName(file.name)) logs.insert(file.name);
  }
  Check(newest.size() == logs.size() &&
        std::set<std::wstring>(newest.begin(), newest.end()) == logs);
  // Newest first by time: a file listed later is never written later.
  auto time_of = [&files](const std::wstring& name) {
    return std::find_if(files.begin(), files.end(),
                        [&name](const FolderFile& file) { return file.name == name; })
        ->written;
  };
  for (std::size_t i = 1; i < newest.size(); ++i) {
    Check(time_of(newest[i - 1]) >= time_of(newest[i]));
  }
  // Beyond the kept ones: the rest of that order, oldest first.
  const std::vector<std::wstring> beyond = vlm::SavedLogsBeyondNewest(files, vlm::kSavedLogsKept);
  const std::size_t kept = std::min(newest.size(), vlm::kSavedLogsKept);
  Check(beyond.size() == newest.size() - kept);
  Check(std::equal(beyond.rbegin(), beyond.rend(),
                   newest.begin() + static_cast<std::ptrdiff_t>(kept)));
  return 0;
}
