#include "install/base_product.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "base_setup_pin.h"
#include "build_constants.h"
#include "install/download_progress.h"
#include "install/download_progress_rules.h"
#include "messages/worker_protocol.h"
#include "net/download.h"
#include "platform/ascii_lower.h"
#include "platform/child_process.h"
#include "platform/file_helpers.h"
#include "platform/fresh_file.h"
#include "platform/handles.h"
#include "platform/held_files.h"
#include "platform/path.h"
#include "platform/run_lock.h"
#include "platform/run_stop.h"
#include "platform/text_encoding.h"
#include "trust/file_status.h"
#include "trust/sha256.h"

namespace vlm {
namespace {

constexpr std::uint64_t kBaseSetupDownloadCap = 268435456;  // 256 MiB
constexpr std::uint32_t kSetupDrainTimeMs = 3000;

std::wstring SetupFileName() {
  return std::wstring(L"Velmora-") + kBaseProductVersion + L"-win64-setup.exe";
}

constexpr wchar_t kInvalidLocalSetup[] = L"指定的本地底座安装程序无效或为重解析点。";
constexpr wchar_t kLocalCopyFailed[] = L"无法复制本地底座安装程序到安全临时目录。";
constexpr wchar_t kDigestUnreadable[] = L"无法读取开源底座安装程序计算校验和。";
constexpr wchar_t kSizeRefused[] = L"开源底座文件大小校验失败，已拒绝执行！";

// The local setup program, judged on the handle that is read: a file of
// another size is refused before anything is copied (a file of gigabytes
// would otherwise fill the temporary folder first), and the copy is hashed
// as it is written, one pass that a stop ends. The copy is a new file of the
// run's own, without the source's attributes (a read-only one included).
// False with the run's error message set.
bool CopyLocalSetup(InstallRunState& state, const BaseSetupPolicy& policy,
                    const std::wstring& setup_copy, std::string& digest, std::uint64_t& copied) {
  if (IsReparsePoint(state.options.base_setup_path) ||
      !IsRegularFileFollowingLinks(state.options.base_setup_path)) {
    state.error_message = kInvalidLocalSetup;
    return false;
  }
  // Sharing for read only: nobody may write the file while it is copied.
  const UniqueFileHandle source(CreateFileW(
      state.options.base_setup_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!source) {
    state.error_message = kLocalCopyFailed;
    return false;
  }
  if (!HandleAttributesExclude(source.get(),
                               FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    state.error_message = kInvalidLocalSetup;
    return false;
  }
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(source.get(), &size)) {
    state.error_message = kLocalCopyFailed;
    return false;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) != policy.size) {
    state.error_message = kSizeRefused;
    return false;
  }
  const UniqueFileHandle target(CreateFileW(setup_copy.c_str(), GENERIC_WRITE, 0, nullptr,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) {
    state.error_message = kLocalCopyFailed;
    return false;
  }
  switch (Sha256CopyHex(source.get(), target.get(), ThreadStopEvent(), digest, copied)) {
    case Sha256CopyResult::kCopied:
      return true;
    case Sha256CopyResult::kHashFailed:
      state.error_message = kDigestUnreadable;
      return false;
    default:  // a stopped run ends with the stop's own text
      state.error_message = kLocalCopyFailed;
      return false;
  }
}

// A download of the setup program kept for the next run in the installer's
// downloads folder: the partial file named by the pinned digest, and the
// record of its complete ranges and their validator. The pinned digest and
// size decide whether the finished file is used, so continuing it is safe.
struct KeptDownload {
  std::wstring folder;
  std::wstring file;
  std::wstring record;
};

KeptDownload KeptDownloadOf(const std::wstring& folder, const std::string& sha256) {
  const std::wstring name = Under(folder, Utf8ToWide(AsciiLower(sha256)).c_str());
  return {folder, name + L".partial", name + L".record"};
}

// The kept files' names go; a name that is a hard link or a reparse point
// loses only the name (DeleteFileW never opens what a name leads to).
void RemoveKeptFiles(const KeptDownload& kept) {
  DeleteFileW(kept.file.c_str());
  DeleteFileW(kept.record.c_str());
}

// Whether the partial file is a plain file with one name, of a size that
// holds the record's ranges (the downloader checks it again on the handle it
// opens for writing). A file with a second name is another file as well:
// writing the missing ranges would change it.
bool KeptFileFits(const KeptDownload& kept, const PartialDownload& partial) {
  const UniqueFileHandle file(CreateFileW(kept.file.c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  LARGE_INTEGER size = {};
  if (!file || !IsSingleLinkPlainFile(file.get()) || !GetFileSizeEx(file.get(), &size)) {
    return false;
  }
  const auto file_size = static_cast<std::uint64_t>(size.QuadPart);
  return !partial.complete.empty() && file_size >= partial.complete.back().end &&
         file_size <= partial.total;
}

// What an earlier run kept: its record when it reads as one, is for the
// pinned size and fits the file; otherwise both names go and the download
// starts from byte 0. A record that is used stays until a newer one replaces
// it, so that a process killed before its first new record keeps its bytes.
PartialDownload TakeKeptRecord(const KeptDownload& kept, std::uint64_t size) {
  PartialDownload partial;
  std::string text;
  const bool usable = !IsReparsePoint(kept.record) && ReadFileBounded(kept.record, text, 65536) &&
                      ParsePartialRecord(text, partial) && partial.total == size &&
                      KeptFileFits(kept, partial);
  if (!usable) {
    RemoveKeptFiles(kept);
    return PartialDownload{};
  }
  return partial;
}

// Any thread: records what the partial file holds, replacing the record in
// one step. The temporary is a new file of the run's own (never written
// through a link planted under its name).
void WriteKeptRecord(const KeptDownload& kept, const PartialDownload& held) {
  if (held.complete.empty()) {
    DeleteFileW(kept.record.c_str());
    return;
  }
  const std::wstring temporary = kept.record + L".new";
  if (!WriteFreshFile(temporary, PartialRecordText(held))) {
    RemoveOwnFile(temporary);
    return;
  }
  if (!MoveFileExW(temporary.c_str(), kept.record.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    RemoveOwnFile(temporary);
  }
}

// Whether the kept partial, when there is one, can be opened for writing:
// tried again while another process holds it, as every file the run has just
// written is (a scanner looks at it right after the run that wrote it).
bool KeptFileWritable(const KeptDownload& kept) {
  if (GetFileAttributesW(kept.file.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  return RetryWhileHeld([&] {
    const UniqueFileHandle file(CreateFileW(kept.file.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
    return file.valid();
  });
}

// Once the base product is installed nothing is kept: every file of the
// downloads folder goes, and the folder with them.
void RemoveKeptDownloads() {
  const std::wstring folder = HardenedDownloadsFolder();
  if (folder.empty()) return;
  for (const FolderEntry& entry :
       ListFolder(Under(folder, L"*")).value_or(std::vector<FolderEntry>())) {
    if (entry.IsPlainFile()) DeleteFileW(Under(folder, entry.name.c_str()).c_str());
  }
  RemoveDirectoryW(folder.c_str());
}

bool DownloadsFolderExists() {
  const std::wstring folder = InstallerFolderPath();
  if (folder.empty()) return false;
  const DWORD attributes = GetFileAttributesW((folder + L"\\downloads").c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Feeds `arriving` with the bytes a download writes in order from byte 0, so
// that the digest check reads back only the rest of the file (while it is
// still in the file cache). A body that starts the file again starts the
// digest again; bytes after a gap are left to the read-back.
DownloadInOrderFn DigestWhileArriving(Sha256Stream& arriving) {
  return [&arriving](std::uint64_t offset, const unsigned char* data, std::uint32_t size) {
    if (offset == 0 && arriving.bytes != 0) StartSha256(arriving);
    if (offset == arriving.bytes) AddToSha256(arriving, data, size);
  };
}

// Downloads the pinned setup program to `setup_copy`, through a kept partial
// file when the downloads folder can be had, hashing into `arriving` what
// arrives in order. False with `error_text` set, or with an empty
// `error_text` when the finished file cannot be moved.
bool DownloadSetupProgram(const BaseSetupPolicy& policy, const ProgressBand& band,
                          const std::wstring& preparing, const std::wstring& setup_copy,
                          Sha256Stream& arriving, std::string& error_text) {
  DownloadJob job;
  job.url = PinnedBaseSetupUrl();
  job.max_bytes = kBaseSetupDownloadCap;
  job.allow_release_hosts = true;
  job.pinned_size = policy.size;
  StageDownloadReports reports = StageDownloadReporting(band.from, band.to, preparing, policy.size);
  job.progress = std::move(reports.progress);
  job.retry = std::move(reports.retry);
  job.in_order = DigestWhileArriving(arriving);
  const std::wstring folder = HardenedDownloadsFolder();
  const KeptDownload kept = folder.empty() ? KeptDownload{} : KeptDownloadOf(folder, policy.sha256);
  // Without the downloads folder, or with a kept file that stays unwritable
  // (held, read-only, a folder in its place), the download is a fresh one in
  // the workspace; the kept files stay as they are.
  if (folder.empty() || !KeptFileWritable(kept)) {
    job.output_path = setup_copy;
    return DownloadHttpsFile(job, error_text);
  }
  PartialDownload partial = TakeKeptRecord(kept, policy.size);
  if (!partial.complete.empty()) {
    std::uint64_t held = 0;
    for (const ByteRange& range : partial.complete) held += range.end - range.begin;
    const std::string size_text = DownloadSizeText(held, partial.total);
    PostLogLine(L"==> 继续上次未完成的下载：已有 " + Utf8ToWide(size_text) + L"。");
  }
  job.output_path = kept.file;
  job.partial = &partial;
  job.keep = [kept](const PartialDownload& held) { WriteKeptRecord(kept, held); };
  if (!DownloadHttpsFile(job, error_text)) {
    WriteKeptRecord(kept, partial);
    if (partial.complete.empty()) DeleteFileW(kept.file.c_str());
    return false;
  }
  DeleteFileW(kept.record.c_str());
  if (!RetryWhileHeld([&] {
        return MoveFileExW(kept.file.c_str(), setup_copy.c_str(),
                           MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) != FALSE;
      })) {
    DeleteFileW(kept.file.c_str());
    error_text.clear();
    return false;
  }
  return true;
}

}  // namespace

BaseSetupPolicy PinnedBaseSetupPolicy() {
  BaseSetupPolicy policy;
  policy.sha256 = kBaseSetupSha256;
  policy.size = kBaseSetupSize;
  return policy;
}

std::wstring PinnedBaseSetupUrl() {
  return std::wstring(L"https://") + kReleaseMainHost + kReleasePathPrefix + L"v" +
         kBaseProductVersion + L"/" + SetupFileName();
}

void StepBaseProduct(InstallRunState& state) {
  RunBaseProductStage(state, PinnedBaseSetupPolicy());
}

std::wstring ObtainBaseSetup(InstallRunState& state, const BaseSetupPolicy& policy) {
  const ProgressBand& band = state.band;
  const std::wstring preparing =
      std::wstring(L"正在准备开源底座 Velmora v") + kBaseProductVersion + L"...";
  PostProgress(band.from, preparing);

  std::wstring setup_copy = Under(state.workspace, SetupFileName().c_str());
  std::string digest;
  std::uint64_t hashed = 0;
  Sha256Stream arriving;
  const bool local = !state.options.base_setup_path.empty();
  if (local) {
    if (!CopyLocalSetup(state, policy, setup_copy, digest, hashed)) return std::wstring();
  } else {
    PostLogLine(std::wstring(L"==> 正在从 GitHub Releases 下载开源底座 Velmora v") +
                kBaseProductVersion + L"...");
    if (!StartSha256(arriving)) {
      state.error_message = kDigestUnreadable;
      return std::wstring();
    }
    std::string error_text;
    if (!DownloadSetupProgram(policy, band, preparing, setup_copy, arriving, error_text)) {
      if (error_text.empty()) {
        state.error_message = L"无法将下载的开源底座安装程序移入安全临时目录。";
        return std::wstring();
      }
      state.error_message =
          L"下载开源底座失败：" + Utf8ToWide(error_text) +
          (state.unattended ? L"（可用 --base-setup PATH 指定手动下载的本地安装程序）。"
                            : L"（可在下方选择手动下载的本地安装程序）。");
      return std::wstring();
    }
  }

  PostProgress(band.to, L"正在校验开源底座 SHA-256...");
  if (!local &&
      !RetryWhileHeld([&] { return Sha256FileRestHex(setup_copy, arriving, digest, hashed); })) {
    state.error_message = kDigestUnreadable;
    return std::wstring();
  }
  if (AsciiLower(digest) != AsciiLower(policy.sha256)) {
    state.error_message = L"开源底座 SHA-256 校验失败，已拒绝执行！";
    return std::wstring();
  }
  if (hashed != policy.size) {
    state.error_message = kSizeRefused;
    return std::wstring();
  }
  return setup_copy;
}

void RunBaseProductStage(InstallRunState& state, const BaseSetupPolicy& policy) {
  const bool present = IsRegularFileFollowingLinks(state.base_program);
  if (state.options.skip_base || present) {
    // An earlier run's partial download is of no use once the base product
    // is there (the folder is looked for first: a run that never kept one
    // makes none).
    if (present && DownloadsFolderExists()) RemoveKeptDownloads();
    PostLogLine(L"✓ 已检测到 Velmora 底座（或已跳过）。");
    return;
  }
  const std::wstring setup_copy = ObtainBaseSetup(state, policy);
  if (setup_copy.empty()) return;
  const ProgressBand& band = state.band;

  // The setup program changes the machine and is never stopped midway: a stop
  // taken by now ends the run here; later ones are kept until it ends, and
  // then end the run before its next step.
  if (!RefuseStops(KeepingProgram::kBaseSetup)) return;
  PostLogLine(L"✓ 开源底座校验通过，正在静默安装（免管理员）...");
  // What runs while the bar stands still and the close box keeps a stop.
  PostProgress(band.to, std::wstring(L"正在运行开源底座 Velmora v") + kBaseProductVersion +
                            L" 安装程序（静默安装）...");
  const ChildProcessResult setup = RunWrittenProgram(
      setup_copy, {L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/NORESTART", L"/CURRENTUSER"},
      std::nullopt, policy.time_limit_ms, kSetupDrainTimeMs);
  for (const std::wstring& line : HeldStartLines(setup_copy, setup)) PostLogLine(line);
  // A stop kept while it ran is taken now, before the next step; after a
  // failed setup program the failure ends the run and says why.
  AllowStops(setup.Succeeded());
  if (setup.Succeeded()) {
    state.base_installed = true;
    RemoveKeptDownloads();
    PostLogLine(L"✓ 开源底座 Velmora 安装完成。");
    return;
  }
  state.error_message = L"开源底座安装失败（" +
                        ChildFailureText(setup, L"退出码 " + std::to_wstring(setup.exit_code)) +
                        L"）。";
}

}  // namespace vlm
