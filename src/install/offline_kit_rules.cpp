/*
 * Decides what belongs in a kit folder and turns the kit's description into text and back, working
 * on names and strings alone. The fixed names are the shared base: folder entries are matched to
 * them in any ASCII case, while the description's parser wants them exactly. Writer and parser
 * share the line constants below, so a change to those reaches both.
 */
#include "install/offline_kit_rules.h"

#include <algorithm>
#include <charconv>

#include "build_constants.h"
#include "platform/ascii_lower.h"
#include "state/version_rules.h"

namespace vlm {
namespace {

// Compared as a whole line, so changing it makes descriptions already written unreadable; a later
// --layout then downloads the release again instead of reusing the kit's archive.
constexpr std::string_view kFormatLine = "Velmora-Veridod offline kit 1";
constexpr std::string_view kReleaseLead = "release ";
constexpr std::string_view kFileLead = "file ";
constexpr wchar_t kTemporarySuffix[] = L".partial";

// Kit names are ASCII: the narrow form is the same characters.
std::string Narrow(std::wstring_view name) {
  std::string narrow;
  for (wchar_t unit : name) narrow.push_back(static_cast<char>(unit));
  return narrow;
}

bool IsKitFileName(std::string_view name) {
  return std::any_of(std::begin(kKitFiles), std::end(kKitFiles),
                     [&](KitFile file) { return Narrow(KitFileName(file)) == name; });
}

bool IsLowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts one spelling per size: "0" passes, "007" does not. The largest 64-bit value,
// 18446744073709551615, has 20 digits; a greater 20-digit number fails in from_chars as out of
// range, and "12a" fails because parsing ends before the text does.
bool ParseSize(std::string_view text, std::uint64_t& size) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  return error == std::errc() && end == text.data() + text.size();
}

// "SHA256 SIZE NAME", split at single spaces.
bool ParseFileLine(std::string_view rest, KitFileRecord& record) {
  const std::size_t first = rest.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = rest.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view digest = rest.substr(0, first);
  const std::string_view size = rest.substr(first + 1, second - first - 1);
  const std::string_view name = rest.substr(second + 1);
  // Two spaces in a row leave an empty size and fail here. A bad name fails after record.size is
  // already set, so the record of a false return must be dropped.
  if (!IsLowerHexDigest(digest) || !ParseSize(size, record.size) || !IsKitFileName(name)) {
    return false;
  }
  record.sha256 = std::string(digest);
  record.name = std::string(name);
  return true;
}

}  // namespace

std::wstring KitFileName(KitFile file) {
  switch (file) {
    case KitFile::kBaseSetup:
      return std::wstring(L"Velmora-") + kBaseProductVersion + L"-win64-setup.exe";
    case KitFile::kReleaseArchive:
      return L"veridod-release.tar.gz";
    case KitFile::kReleaseSignature:
      return L"veridod-release.tar.gz.sig";
    case KitFile::kWizard:
      return std::wstring(L"Velmora-Veridod-Installer-v") + kProductVersion + L"-win64.exe";
    case KitFile::kDescription:
      break;
  }
  return L"veridod-kit.txt";
}

std::wstring KitTemporaryName(KitFile file) { return KitFileName(file) + kTemporarySuffix; }

KitEntry ClassifyKitEntry(std::wstring_view name) {
  const std::wstring lower = AsciiLower(name);
  for (KitFile file : kKitFiles) {
    if (lower == AsciiLower(KitFileName(file))) return KitEntry::kKitFile;
    if (lower == AsciiLower(KitTemporaryName(file))) return KitEntry::kTemporary;
  }
  return KitEntry::kForeign;
}

std::wstring FirstForeignKitEntry(const std::vector<KitFolderEntry>& entries) {
  for (const KitFolderEntry& entry : entries) {
    // A folder or link is refused even under a kit name. StepLayoutFolder deletes temporaries by
    // name after this check, so by then no listed entry was either.
    if (entry.directory || entry.link || ClassifyKitEntry(entry.name) == KitEntry::kForeign) {
      return entry.name;
    }
  }
  return std::wstring();
}

// The text depends on the description alone, with no date or the like in it, so
// WriteKitDescription can compare it with the present file and leave an equal one unwritten.
std::string KitDescriptionText(const KitDescription& description) {
  std::string text = std::string(kFormatLine) + "\r\n";
  text += std::string(kReleaseLead) + description.release_version + "\r\n";
  for (const KitFileRecord& file : description.files) {
    text += std::string(kFileLead) + file.sha256 + " " + std::to_string(file.size) + " " +
            file.name + "\r\n";
  }
  return text;
}

bool ParseKitDescription(std::string_view text, KitDescription& description) {
  // Filled locally and assigned at the end, so a false return leaves the caller's description
  // untouched.
  KitDescription read;
  bool format_seen = false;
  bool release_seen = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // every line is ended
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!format_seen) {
      if (line != kFormatLine) return false;
      format_seen = true;
    } else if (!release_seen) {
      std::uint32_t major = 0;
      std::uint32_t minor = 0;
      std::uint32_t patch = 0;
      if (line.substr(0, kReleaseLead.size()) != kReleaseLead) return false;
      line.remove_prefix(kReleaseLead.size());
      if (!ParseSemver(line, major, minor, patch)) return false;
      read.release_version = std::string(line);
      release_seen = true;
    } else {
      KitFileRecord record;
      if (line.substr(0, kFileLead.size()) != kFileLead) return false;
      if (!ParseFileLine(line.substr(kFileLead.size()), record)) return false;
      if (FindKitFileRecord(read, record.name) != nullptr) return false;
      read.files.push_back(record);
    }
  }
  // Refuses empty text and a lone format line. A description without file lines passes, so callers
  // must handle a null from FindKitFileRecord.
  if (!release_seen) return false;
  description = read;
  return true;
}

// The pointer refers into description.files and is good until that vector changes or is destroyed.
const KitFileRecord* FindKitFileRecord(const KitDescription& description, std::string_view name) {
  for (const KitFileRecord& file : description.files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

}  // namespace vlm
