// The names of the saved run logs in the installer's logs folder
// (install/saved_logs.h). Win32-free.
//
// A saved log is named after its run's first moment in UTC, in the basic form
// of ISO 8601 (no colons, which file names cannot hold):
//   install-20261219T093139.179Z.log
// Names are for reading; what is kept and what is newest go by the files' own
// times, since anyone who can write in the folder can choose a name (one in
// 2099 would otherwise outlive every real log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// How many saved logs are kept: the newest ten.
inline constexpr std::size_t kSavedLogsKept = 10;

// The name for a run that began at `stamp`, a log time stamp
// ("2026-12-19T09:31:39.179Z", unattended_log's FormatLogTime).
std::wstring SavedLogName(const std::wstring& stamp);

// Whether `name` is a saved log's name (letter case as written).
bool IsSavedLogName(const std::wstring& name);

// A plain file of the logs folder: its name and its last write time (any
// monotonic count, such as a FILETIME's 100-ns ticks).
struct FolderFile {
  std::wstring name;
  std::uint64_t written = 0;
};

// The saved logs among the files, newest first: by their times, the later
// name first between equal times. Other names are never among them.
std::vector<std::wstring> SavedLogsNewestFirst(const std::vector<FolderFile>& files);

// The saved logs among the files beyond the `keep` newest (as above), oldest
// first.
std::vector<std::wstring> SavedLogsBeyondNewest(const std::vector<FolderFile>& files,
                                                std::size_t keep);

// A saved log's text as a redacted diagnostics bundle may carry it: every
// occurrence of the profile folder's path (UTF-8; letter case of ASCII
// letters ignored, as the file system does) becomes %USERPROFILE%, so that
// the user's name is not in it. An empty profile path changes nothing.
std::string RedactProfilePath(std::string_view text, std::string_view profile);

}  // namespace vlm
