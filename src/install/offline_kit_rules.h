// The offline kit's Win32-free rules: the fixed names of its files, what a
// kit folder may hold, and its description file. A kit is made once with
// --layout and installed from with --install --from; the install reads the
// files by their fixed names and checks each as the online run checks what
// it downloads, so the description is a convenience for people and for a
// later --layout, never a source of trust.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// The files of a kit, under their fixed names (KitFileName).
enum class KitFile { kBaseSetup, kReleaseArchive, kReleaseSignature, kWizard, kDescription };
inline constexpr KitFile kKitFiles[] = {KitFile::kBaseSetup, KitFile::kReleaseArchive,
                                        KitFile::kReleaseSignature, KitFile::kWizard,
                                        KitFile::kDescription};

std::wstring KitFileName(KitFile file);

// The name a kit file is written under until it is whole and checked; it is
// then renamed to KitFileName.
std::wstring KitTemporaryName(KitFile file);

// What a name found in a kit folder is. Names compare as Windows compares
// file names here: ASCII letters in any case.
enum class KitEntry {
  kKitFile,    // one of the fixed names
  kTemporary,  // a file an interrupted --layout left under a temporary name
  kForeign,    // anything else: a folder holding it is no kit
};

KitEntry ClassifyKitEntry(std::wstring_view name);

// One entry of a kit folder as the folder's listing gives it.
struct KitFolderEntry {
  std::wstring name;
  bool directory = false;
  bool link = false;  // a reparse point
};

// Whether --layout may write into a folder holding `entries` (the listing
// without "." and ".."): only the kit's own files and temporaries, each a
// plain file. Empty when it may; otherwise the name of the first entry that
// refuses it.
std::wstring FirstForeignKitEntry(const std::vector<KitFolderEntry>& entries);

// One file of a kit as its description records it.
struct KitFileRecord {
  std::string name;  // UTF-8, a fixed kit name
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct KitDescription {
  std::string release_version;  // X.Y.Z, as the vendor API named it
  std::vector<KitFileRecord> files;
};

// The description file's text: a first line naming the format, a "release"
// line, then one "file SHA256 SIZE NAME" line per file, each ended by CR LF
// (Notepad shows it as it is).
std::string KitDescriptionText(const KitDescription& description);

// Reads a description file's text as KitDescriptionText writes it (a line
// ending in LF alone is accepted too). False for anything else: a wrong
// first line, a version that is not X.Y.Z, a digest that is not 64
// lower-case hex digits, a size that is not a decimal number, a name that is
// not a kit file's, a name twice, or a line of another kind.
bool ParseKitDescription(std::string_view text, KitDescription& description);

// The record of `name` in the description; null when it has none.
const KitFileRecord* FindKitFileRecord(const KitDescription& description, std::string_view name);

}  // namespace vlm
