#include "install/offline_kit.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/base_product.h"
#include "install/offline_kit_rules.h"
#include "install/release_stages.h"
#include "messages/worker_protocol.h"
#include "platform/ascii_lower.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/held_files.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/version_rules.h"
#include "trust/release_signature.h"
#include "trust/sha256.h"

namespace vlm {
namespace {

constexpr std::uint64_t kSignatureCap = 65536;    // as the signature download's
constexpr std::uint64_t kDescriptionCap = 65536;  // a description is a few lines

std::wstring ErrorWords(DWORD error) { return WindowsErrorWords(error, SystemErrorMessage(error)); }

// The folder as a full path: every message names it so, and the files are
// joined to it.
std::wstring FullPath(const std::wstring& path) {
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return path;
  full.resize(written);
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return full;
}

// A name in the folder (a drive's root keeps its one separator).
std::wstring InFolder(const std::wstring& dir, const std::wstring& name) {
  return !dir.empty() && dir.back() == L'\\' ? dir + name : dir + L"\\" + name;
}

std::wstring InKit(const std::wstring& dir, KitFile file) {
  return InFolder(dir, KitFileName(file));
}

// The kit folder's own judgement, shared by --layout and --from: false with
// the run's error message set when it is a link or not a folder. `missing`
// is set (and true returned) when nothing is there.
bool JudgeKitFolder(InstallRunState& state, const std::wstring& dir, bool& missing) {
  missing = false;
  const DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      missing = true;
      return true;
    }
    state.error_message = L"无法读取离线安装包目录（" + ErrorWords(error) + L"）：" + dir;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    state.error_message = L"离线安装包目录不能是链接（重解析点）：" + dir;
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    state.error_message = L"离线安装包目录的位置是一个文件，不是文件夹：" + dir;
    return false;
  }
  return true;
}

// The folder's entries as kit folder entries. False with `error` set when it
// cannot be listed (an empty drive root lists nothing, not even ".").
bool ListKitFolder(const std::wstring& dir, std::vector<KitFolderEntry>& entries, DWORD& error) {
  const std::optional<std::vector<FolderEntry>> listed = ListFolder(InFolder(dir, L"*"));
  if (!listed) {
    error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
  }
  for (const FolderEntry& entry : *listed) {
    entries.push_back({entry.name, (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                       (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
  }
  return true;
}

enum class CopyInResult { kCopied, kMissing, kRefused, kTooLarge, kFailed };

// Copies the plain file `source` to the new file `target`, reading it once
// and hashing the bytes as they are written; a stop ends the copy. The
// source is opened for reading only and shared for reading only, so a kit on
// a read-only share is read as it is and nobody writes it meanwhile.
CopyInResult CopyAndHash(const std::wstring& source, const std::wstring& target, std::uint64_t cap,
                         DWORD creation, std::string& digest, std::uint64_t& size) {
  const UniqueFileHandle in(
      CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!in) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? CopyInResult::kMissing
                                                                          : CopyInResult::kFailed;
  }
  if (!HandleAttributesExclude(in.get(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return CopyInResult::kRefused;
  }
  LARGE_INTEGER length = {};
  if (!GetFileSizeEx(in.get(), &length)) return CopyInResult::kFailed;
  if (static_cast<std::uint64_t>(length.QuadPart) > cap) return CopyInResult::kTooLarge;
  const UniqueFileHandle out(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, creation,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
  if (!out) return CopyInResult::kFailed;
  if (Sha256CopyHex(in.get(), out.get(), ThreadStopEvent(), digest, size) !=
          Sha256CopyResult::kCopied ||
      FlushFileBuffers(out.get()) == FALSE) {
    return CopyInResult::kFailed;
  }
  return CopyInResult::kCopied;
}

// One file of the kit in `dir` into the workspace. Empty on success;
// otherwise the failure's text.
std::wstring CopyKitFileIn(const std::wstring& dir, KitFile file, const std::wstring& target,
                           std::uint64_t cap, std::string& digest, std::uint64_t& size) {
  const std::wstring source = InKit(dir, file);
  switch (CopyAndHash(source, target, cap, CREATE_ALWAYS, digest, size)) {
    case CopyInResult::kCopied:
      return std::wstring();
    case CopyInResult::kMissing:
      return L"离线安装包中缺少文件：" + source;
    case CopyInResult::kRefused:
      return L"离线安装包中的文件无效或为重解析点：" + source;
    case CopyInResult::kTooLarge:
      return L"离线安装包中的文件超过大小上限（" + std::to_wstring(cap) + L" 字节）：" + source;
    case CopyInResult::kFailed:
      break;
  }
  return L"无法读取离线安装包中的文件：" + source;
}

// The digest and size of a plain file; false when it is missing, a link or
// unreadable.
bool DigestOf(const std::wstring& path, std::string& digest, std::uint64_t& size) {
  return !IsReparsePoint(path) && Sha256FileHex(path, digest, size);
}

// The kit's description when it reads as one; never trusted beyond telling
// a later --layout which release the kit's files were checked as.
bool ReadKitDescription(const std::wstring& dir, KitDescription& description) {
  const std::wstring path = InKit(dir, KitFile::kDescription);
  std::string text;
  return !IsReparsePoint(path) && ReadFileBounded(path, text, kDescriptionCap) &&
         ParseKitDescription(text, description);
}

enum class KitWrite { kUnchanged, kWritten, kFailed };

// The end of every kit write: the temporary file, once `written` and read
// back as `checked`, renamed over the kit's file; otherwise removed, with
// the run's error message saying why.
KitWrite PutInPlace(InstallRunState& state, const std::wstring& temporary,
                    const std::wstring& target, bool written, bool checked) {
  if (written && checked && RetryWhileHeld([&] {
        return MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    return KitWrite::kWritten;
  }
  // The write's or the rename's own error, unless the bytes read back differ.
  const std::wstring why = written && !checked
                               ? std::wstring(L"写入后读回的内容与已校验的文件不一致")
                               : ErrorWords(GetLastError());
  DeleteFileW(temporary.c_str());
  state.error_message = L"无法写入离线安装包文件（" + why + L"）：" + target;
  return KitWrite::kFailed;
}

// Writes `source` (whose checked digest is `digest`) into the kit as `file`:
// left alone when the kit's copy has that digest and size already; otherwise
// copied under the temporary name, read back, and renamed over the old one
// when it is whole and has the digest.
KitWrite WriteKitFile(InstallRunState& state, KitFile file, const std::wstring& source,
                      const std::string& digest, std::uint64_t size) {
  const std::wstring& dir = state.options.layout_dir;
  const std::wstring target = InKit(dir, file);
  std::string present;
  std::uint64_t present_size = 0;
  if (DigestOf(target, present, present_size) && present == digest && present_size == size) {
    return KitWrite::kUnchanged;
  }
  const std::wstring temporary = InFolder(dir, KitTemporaryName(file));
  DeleteFileW(temporary.c_str());
  std::string written;
  std::uint64_t written_size = 0;
  const bool copied = CopyAndHash(source, temporary, UINT64_MAX, CREATE_NEW, written,
                                  written_size) == CopyInResult::kCopied;
  std::string read_back;
  std::uint64_t read_size = 0;
  const bool checked = copied &&
                       RetryWhileHeld([&] { return DigestOf(temporary, read_back, read_size); }) &&
                       written == digest && read_back == digest && read_size == size;
  return PutInPlace(state, temporary, target, copied, checked);
}

// The description's text written as a kit file is, when it differs.
KitWrite WriteKitDescription(InstallRunState& state, const std::string& text) {
  const std::wstring& dir = state.options.layout_dir;
  const std::wstring target = InKit(dir, KitFile::kDescription);
  std::string present;
  if (!IsReparsePoint(target) && ReadFileBounded(target, present, kDescriptionCap) &&
      present == text) {
    return KitWrite::kUnchanged;
  }
  const std::wstring temporary = InFolder(dir, KitTemporaryName(KitFile::kDescription));
  DeleteFileW(temporary.c_str());
  const bool written = WriteFileNoReparse(temporary, text);
  std::string read_back;
  const bool checked =
      written &&
      RetryWhileHeld([&] { return ReadFileBounded(temporary, read_back, kDescriptionCap); }) &&
      read_back == text;
  return PutInPlace(state, temporary, target, written, checked);
}

}  // namespace

void StepOfflineKit(InstallRunState& state) {
  if (state.options.kit_dir.empty()) return;
  const std::wstring dir = FullPath(state.options.kit_dir);
  bool missing = false;
  if (!JudgeKitFolder(state, dir, missing)) return;
  if (missing) {
    state.error_message = L"找不到离线安装包目录：" + dir;
    return;
  }
  state.options.kit_dir = dir;
  // Taken as the setup-path field's file is: size first, digest, the copy.
  state.options.base_setup_path = InKit(dir, KitFile::kBaseSetup);
  PostLogLine(L"==> 离线安装：安装文件取自离线安装包 " + dir + L"，不连接网络。");
}

void TakeReleaseFromKit(InstallRunState& state) {
  PostProgress(state.band.from, L"正在从离线安装包读取已签名发行包...");
  state.release_archive = state.workspace + L"\\veridod-release.tar.gz";
  state.release_signature = state.workspace + L"\\veridod-release.tar.gz.sig";
  std::string digest;
  std::uint64_t size = 0;
  state.error_message = CopyKitFileIn(state.options.kit_dir, KitFile::kReleaseArchive,
                                      state.release_archive, kReleaseArchiveCap, digest, size);
  if (state.failed()) return;
  state.error_message = CopyKitFileIn(state.options.kit_dir, KitFile::kReleaseSignature,
                                      state.release_signature, kSignatureCap, digest, size);
}

void StepLayoutFolder(InstallRunState& state) {
  const std::wstring dir = FullPath(state.options.layout_dir);
  state.options.layout_dir = dir;
  bool missing = false;
  if (!JudgeKitFolder(state, dir, missing)) return;
  if (missing) {
    if (CreateDirectoryW(dir.c_str(), nullptr) == FALSE) {
      state.error_message =
          L"无法创建离线安装包目录（" + ErrorWords(GetLastError()) + L"）：" + dir;
    }
    return;
  }
  std::vector<KitFolderEntry> entries;
  DWORD error = 0;
  if (!ListKitFolder(dir, entries, error)) {
    state.error_message = L"无法读取离线安装包目录（" + ErrorWords(error) + L"）：" + dir;
    return;
  }
  const std::wstring foreign = FirstForeignKitEntry(entries);
  if (!foreign.empty()) {
    state.error_message = L"离线安装包目录中有不属于离线安装包的内容：" + foreign +
                          L"。请指定一个空文件夹或已有的离线安装包目录；本次未做任何更改。";
    return;
  }
  for (const KitFolderEntry& entry : entries) {
    if (ClassifyKitEntry(entry.name) == KitEntry::kTemporary) {
      DeleteFileW(InFolder(dir, entry.name).c_str());
    }
  }
}

void StepLayoutBaseSetup(InstallRunState& state) {
  const BaseSetupPolicy policy = PinnedBaseSetupPolicy();
  const std::wstring present = InKit(state.options.layout_dir, KitFile::kBaseSetup);
  std::string digest;
  std::uint64_t size = 0;
  // A local file given with --base-setup is what the user asked for.
  if (state.options.base_setup_path.empty() && DigestOf(present, digest, size)) {
    if (digest == AsciiLower(policy.sha256) && size == policy.size) {
      PostLogLine(L"✓ 离线安装包中的开源底座安装程序已通过 SHA-256 与大小校验，无需重新下载。");
      return;
    }
    PostLogLine(L"! 离线安装包中的开源底座安装程序未通过校验，将重新获取。");
  }
  state.kit_base_setup = ObtainBaseSetup(state, policy);
  if (!state.kit_base_setup.empty()) PostLogLine(L"✓ 开源底座安装程序校验通过。");
}

void StepLayoutRelease(InstallRunState& state) {
  ReleaseOffer offer;
  if (!FetchReleaseOffer(state, offer)) return;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  if (!ParseSemver(offer.version, major, minor, patch)) {
    state.error_message = L"发布服务未返回有效的发行包版本（version），无法记录离线安装包的版本。";
    return;
  }
  state.release_version = offer.version;

  // The kit's archive of the offered version is taken again when its files
  // still have the digests recorded when it was checked; the signature
  // check that follows decides, as for a download.
  KitDescription described;
  const std::wstring& dir = state.options.layout_dir;
  if (ReadKitDescription(dir, described) && described.release_version == offer.version) {
    const KitFileRecord* archive =
        FindKitFileRecord(described, WideToUtf8(KitFileName(KitFile::kReleaseArchive)));
    const KitFileRecord* signature =
        FindKitFileRecord(described, WideToUtf8(KitFileName(KitFile::kReleaseSignature)));
    state.release_archive = state.workspace + L"\\veridod-release.tar.gz";
    state.release_signature = state.workspace + L"\\veridod-release.tar.gz.sig";
    std::string archive_digest;
    std::string signature_digest;
    std::uint64_t archive_size = 0;
    std::uint64_t signature_size = 0;
    // A copy that fails only means: download instead.
    if (archive != nullptr && signature != nullptr &&
        CopyKitFileIn(dir, KitFile::kReleaseArchive, state.release_archive, kReleaseArchiveCap,
                      archive_digest, archive_size)
            .empty() &&
        CopyKitFileIn(dir, KitFile::kReleaseSignature, state.release_signature, kSignatureCap,
                      signature_digest, signature_size)
            .empty() &&
        archive_digest == archive->sha256 && archive_size == archive->size &&
        signature_digest == signature->sha256 && signature_size == signature->size) {
      PostProgress(state.band.to, L"正在核对离线安装包中的已签名发行包...");
      PostLogLine(L"✓ 离线安装包中已是发布服务提供的发行包 v" + Utf8ToWide(offer.version) +
                  L"，无需重新下载。");
      return;
    }
    if (RunStopRequested()) return;  // the copy ended at a stop: the driver reports it
  }
  DownloadRelease(state, offer);
}

void StepWriteKit(InstallRunState& state) {
  const ProgressBand& band = state.band;
  PostProgress(band.from, L"正在写入离线安装包...");
  const BaseSetupPolicy policy = PinnedBaseSetupPolicy();
  struct Source {
    KitFile file;
    std::wstring path;  // empty: the kit's copy is right already
  };
  const Source sources[] = {
      {KitFile::kBaseSetup, state.kit_base_setup},
      {KitFile::kReleaseArchive, state.release_archive},
      {KitFile::kReleaseSignature, state.release_signature},
      {KitFile::kWizard, RunningImagePath()},
  };
  KitDescription description;
  description.release_version = state.release_version;
  for (const Source& source : sources) {
    const std::wstring name = KitFileName(source.file);
    std::string digest = AsciiLower(policy.sha256);
    std::uint64_t size = policy.size;
    if (!source.path.empty() &&
        !RetryWhileHeld([&] { return DigestOf(source.path, digest, size); })) {
      state.error_message = L"无法读取待写入离线安装包的文件：" + source.path;
      return;
    }
    KitWrite written = KitWrite::kUnchanged;
    if (!source.path.empty()) written = WriteKitFile(state, source.file, source.path, digest, size);
    if (written == KitWrite::kFailed) return;
    PostLogLine((written == KitWrite::kWritten ? L"✓ 已写入并校验：" : L"✓ 已是最新，未重写：") +
                name + L"（" + std::to_wstring(size) + L" 字节，SHA-256 " + Utf8ToWide(digest) +
                L"）");
    description.files.push_back({WideToUtf8(name), size, digest});
  }
  if (WriteKitDescription(state, KitDescriptionText(description)) == KitWrite::kFailed) return;
  const std::wstring& dir = state.options.layout_dir;
  PostProgress(band.to, L"离线安装包已就绪！");
  PostLogLine(L"==> 离线安装包已就绪（发行包 v" + Utf8ToWide(state.release_version) + L"）：" +
              dir + L"。在目标机器上运行：\"" + InKit(dir, KitFile::kWizard) +
              L"\" --install --from \"" + dir + L"\"");
  state.succeeded = true;
}

}  // namespace vlm
