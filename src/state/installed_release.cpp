/*
 * Works out from the disk alone which release is installed, or the first reason to refuse what is
 * there. InspectInstalledRelease goes from the layout's folders to the pointer, from the pointer's
 * tag to the release folder, and from there to release.json, whose version must agree with the
 * tag. The order matters because each path is formed from text that the step before has checked.
 * The two folder finders run first, and their result is copied into the state so the caller can
 * name the folder.
 */
#include "state/installed_release.h"

#include <windows.h>

#include "json/json_text.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "state/product_layout.h"
#include "state/version_rules.h"

namespace vlm {
namespace {

constexpr std::uint64_t kReleaseJsonCap = 65536;

// Leaves installed_version and both folder fields empty; the two folder refusals fill in their own
// field afterwards.
InstalledReleaseState Refused(const char* reason) {
  InstalledReleaseState state;
  state.status = ReleaseStatus::kCorrupt;
  state.reason = reason;
  return state;
}

// The pointer's bytes, or empty when it is not a plain single-link file of 1
// to 64 bytes that reads whole. A hard link would let another file speak for it.
std::string ReadPointerContent(HANDLE pointer) {
  // Asking the open handle rather than the path ties these facts to the very file that is read
  // below.
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(pointer, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.nNumberOfLinks != 1) {
    return std::string();
  }
  LARGE_INTEGER size = {};
  // Checked before the buffer is allocated, so the casts below cannot truncate and content[0]
  // exists. A file of 65 bytes yields an empty string, which the caller's parser refuses as
  // "pointer_invalid".
  if (!GetFileSizeEx(pointer, &size) || size.QuadPart < 1 ||
      size.QuadPart > static_cast<LONGLONG>(kReleasePointerMaxBytes)) {
    return std::string();
  }
  std::string content(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!ReadFile(pointer, &content[0], static_cast<DWORD>(content.size()), &got, nullptr) ||
      got != content.size()) {
    return std::string();
  }
  return content;
}

}  // namespace

std::wstring FindLinkedInstallFolder(const std::wstring& install_root) {
  const InstallLayout layout = InstallLayoutAt(install_root);
  // Outermost first: when both the root and bin are links, the root is the one reported.
  for (const std::wstring& folder : {layout.root, layout.releases, layout.bin}) {
    if (IsReparsePoint(folder)) return folder;
  }
  return std::wstring();
}

std::wstring FindFileForInstallFolder(const std::wstring& install_root) {
  const InstallLayout layout = InstallLayoutAt(install_root);
  for (const std::wstring& folder : {layout.root, layout.releases, layout.bin}) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // A folder that does not exist yet is no conflict, so a failed attribute query moves on to the
    // next one.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return folder;
    }
  }
  return std::wstring();
}

InstalledReleaseState InspectInstalledRelease(const std::wstring& install_root) {
  const std::wstring linked = FindLinkedInstallFolder(install_root);
  if (!linked.empty()) {
    InstalledReleaseState state = Refused("linked_folder");
    state.linked_folder = linked;
    return state;
  }
  const std::wstring file = FindFileForInstallFolder(install_root);
  if (!file.empty()) {
    InstalledReleaseState state = Refused("file_for_folder");
    state.file_for_folder = file;
    return state;
  }
  const InstallLayout layout = InstallLayoutAt(install_root);
  const std::wstring& pointer_path = layout.pointer;
  const DWORD pointer_attributes = GetFileAttributesW(pointer_path.c_str());
  // No pointer means no release in use: the default state already carries kNotInstalled and
  // "not_installed". Leftover release folders do not change that.
  if (pointer_attributes == INVALID_FILE_ATTRIBUTES) return InstalledReleaseState();

  if (IsReparsePoint(install_root) ||
      (pointer_attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    return Refused("pointer_reparse_or_dir");
  }

  std::string content;
  {
    // Sharing only reads keeps others from writing, replacing or deleting the pointer while it is
    // open; a writer already there makes the open fail. The reparse flag opens a link itself, so
    // ReadPointerContent sees its attribute and not the target's. The inner scope closes the
    // handle before the release is examined.
    UniqueFileHandle pointer(
        CreateFileW(pointer_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pointer) return Refused("pointer_unreadable");
    content = ReadPointerContent(pointer.get());
  }

  std::string tag;
  std::string tag_version;
  // Also catches the empty string of a failed read. An accepted tag holds only ASCII letters,
  // digits, underscores and dots, so it can be widened character by character below and cannot
  // lead out of the releases folder.
  if (!ParseReleasePointer(content, tag, tag_version)) return Refused("pointer_invalid");

  const std::wstring release_dir = ReleaseFolder(layout, std::wstring(tag.begin(), tag.end()));
  const std::wstring metadata_path = ReleaseMetadataFile(release_dir);
  if (IsReparsePoint(layout.releases) || IsReparsePoint(release_dir) ||
      IsReparsePoint(metadata_path)) {
    return Refused("release_reparse");
  }

  std::string metadata;
  if (!ReadFileBounded(metadata_path, metadata, kReleaseJsonCap)) {
    return Refused("release_missing");
  }

  std::string version;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  // The three numbers are not used; parsing only proves that the text is X.Y.Z before it is
  // compared and reported.
  if (!ExtractJsonString(metadata, "version", version) ||
      !ParseSemver(version, major, minor, patch)) {
    return Refused("release_json_invalid");
  }

  // A build-suffixed tag carries its version followed by a dot.
  const std::string expected = "v" + version;
  // The dot test keeps a shorter version from matching a longer tag. Tag "v1.0.10.ab12CD_9"
  // belongs to "1.0.10", but for "1.0.1" the prefix "v1.0.1" matches and the next character is
  // '0', so it is refused.
  const bool belongs = tag == expected || (tag.size() > expected.size() &&
                                           tag.compare(0, expected.size(), expected) == 0 &&
                                           tag[expected.size()] == '.');
  if (!belongs) return Refused("release_version_mismatch");

  InstalledReleaseState state;
  state.status = ReleaseStatus::kInstalled;
  state.installed_version = version;
  state.reason = "ok";
  return state;
}

}  // namespace vlm
