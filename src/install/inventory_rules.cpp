/*
 * Holds the inventory's logic as plain functions over values, with no file access.
 * NewOrChangedFiles picks a run's files, MergeInventory joins them to the earlier record, and
 * FormatInventory and ParseInventory carry the list to text and back. Parsing and merging share
 * one order, folder then path, which brings equal files together. The parser is strict and refuses
 * the whole record for one bad line, because its paths tell an uninstall what to remove.
 */
#include "install/inventory_rules.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace vlm {
namespace {

// These words are the format on disk: with one of them altered, ParseInventory refuses the records
// written before.
constexpr char kHeader[] = "vlm-installed-files 1";
constexpr char kCreated[] = "created";
constexpr char kChanged[] = "changed";
constexpr char kInstallRoot[] = "install";
constexpr char kBaseProduct[] = "base";

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool ParseSize(std::string_view text, std::uint64_t& size) {
  // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits; a twentieth could
  // overflow the sum below.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  size = value;
  return true;
}

// Keeps empty fields, so n tabs give n + 1 fields: "a", tab, tab, "b" yields "a", "" and "b". A
// missing field or a tab inside a path thus shows up as a wrong count. The views point into `line`
// and live only as long as its text.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// Install root entries sort before base product ones, by the enum's order, then paths compare byte
// by byte.
bool Before(const InventoryEntry& a, const InventoryEntry& b) {
  return std::tie(a.folder, a.path) < std::tie(b.folder, b.path);
}

bool SameFile(const InventoryEntry& a, const InventoryEntry& b) {
  return a.folder == b.folder && a.path == b.path;
}

}  // namespace

std::vector<ChangedFile> NewOrChangedFiles(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::vector<ChangedFile> changed;
  // Walks only `after`, so a file that the run deleted is not reported. The map's own order gives
  // the path order.
  for (const auto& [path, facts] : after) {
    const auto found = before.find(path);
    if (found == before.end()) {
      changed.push_back({path, true});
    } else if (found->second.size != facts.size || found->second.write_time != facts.write_time) {
      changed.push_back({path, false});
    }
  }
  return changed;
}

bool IsPlainRelativePath(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    const std::string_view piece =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    // The empty piece catches a leading backslash (a rooted or network path), a doubled one and a
    // trailing one alike.
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (char c : piece) {
      // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would compare below
      // 0x20; the cast lets such names through. Refusing control characters also keeps tab and LF,
      // the record's separators, out of paths.
      const auto unit = static_cast<unsigned char>(c);
      if (unit < 0x20 || unit == 0x7F || c == '/' || c == ':') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Writes the entries in the order given and checks none of them. An empty list still gives the
// header line, which ParseInventory reads back as a valid record of no files.
std::string FormatInventory(const std::vector<InventoryEntry>& entries) {
  std::string text = kHeader;
  text += '\n';
  for (const InventoryEntry& entry : entries) {
    text += entry.created ? kCreated : kChanged;
    text += '\t';
    text += entry.folder == InventoryFolder::kInstallRoot ? kInstallRoot : kBaseProduct;
    text += '\t';
    text += std::to_string(entry.size);
    text += '\t';
    text += entry.sha256;
    text += '\t';
    text += entry.path;
    text += '\n';
  }
  return text;
}

bool ParseInventory(std::string_view text, std::vector<InventoryEntry>& entries) {
  std::vector<InventoryEntry> parsed;
  std::size_t start = 0;
  bool header = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;  // every line ends in LF
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      // An exact match: a CR before the LF would stay in `line` and fail here.
      if (line != kHeader) return false;
      header = false;
      continue;
    }
    const std::vector<std::string_view> fields = SplitTabs(line);
    if (fields.size() != 5) return false;
    InventoryEntry entry;
    // The entry starts as changed and under the install root, so only the other word of each pair
    // needs an assignment.
    if (fields[0] == kCreated) {
      entry.created = true;
    } else if (fields[0] != kChanged) {
      return false;
    }
    if (fields[1] == kBaseProduct) {
      entry.folder = InventoryFolder::kBaseProduct;
    } else if (fields[1] != kInstallRoot) {
      return false;
    }
    if (!ParseSize(fields[2], entry.size) || !IsLowerHexDigest(fields[3]) ||
        !IsPlainRelativePath(fields[4])) {
      return false;
    }
    entry.sha256 = fields[3];
    entry.path = fields[4];
    parsed.push_back(std::move(entry));
  }
  // Empty text has no header and is refused, so a file cut to zero length does not pass for an
  // empty record.
  if (header) return false;
  // Sorting puts a repeated file next to its twin, where one pass finds it; the lines may come in
  // any order.
  std::sort(parsed.begin(), parsed.end(), Before);
  if (std::adjacent_find(parsed.begin(), parsed.end(), SameFile) != parsed.end()) return false;
  entries = std::move(parsed);
  return true;
}

std::vector<InventoryEntry> MergeInventory(const std::vector<InventoryEntry>& earlier,
                                           const std::vector<InventoryEntry>& later) {
  // Sorted copies let one pass over both lists do the merge, whatever order the caller's lists
  // have. With a and b created earlier, and b changed and c created later, the result is a, b with
  // its later size and digest but still created, and c.
  std::vector<InventoryEntry> old_entries = earlier;
  std::vector<InventoryEntry> new_entries = later;
  std::sort(old_entries.begin(), old_entries.end(), Before);
  std::sort(new_entries.begin(), new_entries.end(), Before);
  std::vector<InventoryEntry> merged;
  merged.reserve(old_entries.size() + new_entries.size());
  auto old_at = old_entries.begin();
  for (InventoryEntry& entry : new_entries) {
    while (old_at != old_entries.end() && Before(*old_at, entry)) merged.push_back(*old_at++);
    if (old_at != old_entries.end() && SameFile(*old_at, entry)) {
      if (old_at->created) entry.created = true;
      // Steps over the earlier entry without copying it, so the file appears once.
      ++old_at;
    }
    merged.push_back(std::move(entry));
  }
  merged.insert(merged.end(), old_at, old_entries.end());
  return merged;
}

std::vector<std::string> FoldersBottomUp(const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const std::string& path : paths) {
    // Cuts at each backslash from the right: "releases\v1\x.json" gives "releases\v1", then
    // "releases". The test for zero matters: cut - 1 would wrap to npos, and the search would
    // start again from the end without finishing.
    for (std::size_t cut = path.rfind('\\'); cut != std::string::npos && cut > 0;
         cut = path.rfind('\\', cut - 1)) {
      folders.insert(path.substr(0, cut));
    }
  }
  std::vector<std::string> ordered(folders.begin(), folders.end());
  const auto depth = [](const std::string& folder) {
    return std::count(folder.begin(), folder.end(), '\\');
  };
  // More backslashes means deeper, so a folder comes before its parent, which can be empty only
  // once the inner one is gone. The stable sort keeps name order within a depth.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  return ordered;
}

std::uint32_t EstimatedSizeKiB(const std::vector<InventoryEntry>& entries,
                               std::uint64_t extra_bytes) {
  std::uint64_t bytes = extra_bytes;
  for (const InventoryEntry& entry : entries) bytes += entry.size;
  // Rounds up without adding 1023 first, which could overflow: 1024 bytes give 1, 1025 give 2 and
  // 0 gives 0.
  const std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  return kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(kib);
}

std::wstring InstallDateText(int year, int month, int day) {
  wchar_t text[16] = {};
  // One decimal digit a place, so small months and days keep their zero: year 2000, month 3, day 7
  // gives "20000307". The remainder keeps each place to one digit for non-negative input; whether
  // the date exists is not checked.
  const int parts[] = {year / 1000 % 10, year / 100 % 10, year / 10 % 10, year % 10,
                       month / 10 % 10,  month % 10,      day / 10 % 10,  day % 10};
  for (int i = 0; i < 8; ++i) text[i] = static_cast<wchar_t>(L'0' + parts[i]);
  return std::wstring(text, 8);
}

}  // namespace vlm
