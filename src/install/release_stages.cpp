/*
 * Takes a release from the vendor API or an offline kit to a finished installation in three steps
 * that hand over through InstallRunState. The download step leaves the paths of the archive and
 * its signature, the verify and extract step turns them into entry_point, and the core installer
 * step runs that script and sets succeeded. They must run in this order, since each reads what the
 * one before it stored. A step reports failure by setting error_message, on which RunInstall
 * leaves its loop. The extractor and the core installer both run as Python child processes under a
 * time limit.
 */
#include "install/release_stages.h"

#include <string_view>
#include <vector>

#include "build_constants.h"
#include "install/download_progress.h"
#include "install/installed_state.h"
#include "install/offline_kit.h"
#include "install/user_path.h"
#include "json/json_text.h"
#include "messages/worker_protocol.h"
#include "net/download.h"
#include "net/json_api.h"
#include "platform/child_process.h"
#include "platform/embedded_resource.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/held_files.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/installed_release.h"
#include "state/version_rules.h"
#include "trust/python_discovery.h"
#include "trust/release_signature.h"
#include "trust/tool_discovery.h"

namespace vlm {
namespace {

// Passed as max_bytes for the signature download: 64 KiB, apart from the archive's own cap.
constexpr std::uint64_t kSignatureCap = 65536;
constexpr std::size_t kRefusalBodyShown = 240;  // bytes of a refused answer put in the message
// The drain times go to RunIsolatedPython as an argument apart from the time limit, so a test that
// shortens a stage's limit leaves them unchanged.
constexpr std::uint32_t kExtractorDrainTimeMs = 1000;
constexpr std::uint32_t kCoreInstallerDrainTimeMs = 3000;

// The extractor's refusals that this stage words itself. The extractor exits
// with 1 and starts its standard error with "ERROR: " and the refusal's code
// followed by a colon (safe_extract.py, SafeExtractError).
enum class ExtractorRefusal { kOther, kAlreadyNewerInstalled, kRollbackRejected };

constexpr std::uint32_t kExtractorRefusedExitCode = 1;
constexpr std::string_view kExtractorErrorLead = "ERROR: ";

// Takes the code from between the lead and the next colon: "ERROR: rollback_rejected: 1.2.0" loses
// its first 7 characters, and the text up to the colon gives kRollbackRejected. Whatever does not
// fit this form exactly is kOther, whose message shows the child's own output, so an unknown code
// still reaches the user.
ExtractorRefusal ReadExtractorRefusal(const ChildProcessResult& run) {
  if (!run.started || run.timed_out || run.exit_code != kExtractorRefusedExitCode) {
    return ExtractorRefusal::kOther;
  }
  std::string_view text(run.stderr_bytes);
  // Output shorter than the lead is fine here: substr returns what there is, which then compares
  // unequal.
  if (text.substr(0, kExtractorErrorLead.size()) != kExtractorErrorLead) {
    return ExtractorRefusal::kOther;
  }
  text.remove_prefix(kExtractorErrorLead.size());
  const std::string_view code = text.substr(0, text.find(':'));
  // Without a colon, find gives npos and substr returns the whole text, so equal sizes mean that
  // none was found. A code at the very end of the output, with no colon after it, is therefore not
  // accepted.
  if (code.size() == text.size()) return ExtractorRefusal::kOther;  // no colon
  if (code == "already_newer_installed") return ExtractorRefusal::kAlreadyNewerInstalled;
  if (code == "rollback_rejected") return ExtractorRefusal::kRollbackRejected;
  return ExtractorRefusal::kOther;
}

}  // namespace

std::wstring UserPathNotWrittenLine(std::uint32_t error, const std::wstring& directory) {
  return L"! 提示：无法写入用户 PATH（" + WindowsErrorWords(error, SystemErrorMessage(error)) +
         L"），用户 PATH 未更改；请手动将此目录加入用户 PATH，或检查本用户对 HKCU\\Environment 的写入权限后重新运行安装：" +
         directory;
}

std::wstring ReleaseMetadataUrl() {
  return std::wstring(L"https://") + kApiHost + L"/api/download";
}

// With a kit folder given, the vendor API is not asked from here. Otherwise the download starts
// only on a complete offer; when FetchReleaseOffer returns false it has already set the error
// message.
void StepReleaseMetadataAndDownload(InstallRunState& state) {
  if (!state.options.kit_dir.empty()) {
    TakeReleaseFromKit(state);
    return;
  }
  ReleaseOffer offer;
  if (FetchReleaseOffer(state, offer)) DownloadRelease(state, offer);
}

// On false the offer may be partly filled, for example with a version but no addresses, so a
// caller must not use it then.
bool FetchReleaseOffer(InstallRunState& state, ReleaseOffer& offer) {
  const ProgressBand& band = state.band;
  PostProgress(band.from, L"正在从发布服务获取信箱 Windows 发行包信息...");
  std::uint32_t status_code = 0;
  std::string body;
  std::string error_text;
  if (!PostJson(ReleaseMetadataUrl(), "{\"platform\":\"windows\"}", status_code, body,
                error_text)) {
    state.error_message = L"连接发布服务失败：" + Utf8ToWide(error_text);
    return false;
  }
  if (status_code != 200) {
    state.error_message = L"发布服务拒绝了请求（HTTP " + std::to_wstring(status_code) + L"）：" +
                          Utf8ToWide(std::string_view(body).substr(0, kRefusalBodyShown));
    return false;
  }
  // Refuses before anything is downloaded. Only an offer that compares lower is turned away: with
  // 1.3.0 installed, 1.2.0 ends the run, while 1.3.0 again goes on as a reinstall. An answer
  // without a version skips this check, and the extractor still receives the installed version
  // later.
  if (state.installed.status == ReleaseStatus::kInstalled) {
    std::string offered;
    if (ExtractJsonString(body, "version", offered) &&
        CompareSemver(offered, state.installed.installed_version) == -1) {
      state.error_message = L"本机已安装更新版本 v" +
                            Utf8ToWide(state.installed.installed_version) + L"（高于服务器版本 v" +
                            Utf8ToWide(offered) + L"），无需重复安装。[already_newer_installed]";
      return false;
    }
  }
  // A missing version is no error, unlike a missing address: the field is emptied and the offer
  // stands.
  if (!ExtractJsonString(body, "version", offer.version)) offer.version.clear();
  if (!ExtractJsonString(body, "download_url", offer.download_url) ||
      !ExtractJsonString(body, "signature_url", offer.signature_url)) {
    state.error_message =
        L"发布服务返回的发行包元数据不完整（缺少 download_url 或 signature_url）。";
    return false;
  }
  return true;
}

void DownloadRelease(InstallRunState& state, const ReleaseOffer& offer) {
  const ProgressBand& band = state.band;
  // Both paths are set before the first byte arrives, so a path in the state does not show that
  // its file exists; only a step that ended without an error does.
  state.release_archive = state.workspace + L"\\veridod-release.tar.gz";
  state.release_signature = state.workspace + L"\\veridod-release.tar.gz.sig";
  const std::wstring downloading = L"正在下载已签名发行包...";
  PostProgress(band.to, downloading);
  // Each download gets its own error text, so a failure never shows the
  // text left over from an earlier call.
  std::string archive_error;
  std::string signature_error;
  // Only the archive is large enough to report its progress; its bar ends
  // where the verify and extract step begins.
  const int archive_end = band.next_from;
  DownloadJob archive;
  archive.url = Utf8ToWide(offer.download_url);
  archive.output_path = state.release_archive;
  archive.max_bytes = kReleaseArchiveCap;
  // In the install run this step's band is 60 to 70 and the next step starts at 78, so the archive
  // moves the bar from 70 to 78 and the signature's retries are reported at 78.
  StageDownloadReports archive_reports =
      StageDownloadReporting(band.to, archive_end, downloading, 0);
  archive.progress = std::move(archive_reports.progress);
  archive.retry = std::move(archive_reports.retry);
  if (!DownloadHttpsFile(archive, archive_error)) {
    state.error_message = L"下载发行包失败：" + Utf8ToWide(archive_error);
    return;
  }
  DownloadJob signature;
  signature.url = Utf8ToWide(offer.signature_url);
  signature.output_path = state.release_signature;
  signature.max_bytes = kSignatureCap;
  // The signature is small: its retries are told, its bytes are not.
  signature.retry = StageDownloadReporting(archive_end, archive_end, downloading, 0).retry;
  if (!DownloadHttpsFile(signature, signature_error)) {
    state.error_message = L"下载发行包失败：" + Utf8ToWide(signature_error);
  }
}

void StepVerifyAndExtract(InstallRunState& state) {
  RunVerifyAndExtractStage(state, ReleaseChildTimeLimits().extractor_ms);
}

// Also a step of its own in the --layout run, which checks the signature before writing the kit
// and never extracts the archive.
void StepVerifySignature(InstallRunState& state) {
  PostProgress(state.band.from, L"正在离线验证 Ed25519 SSHSIG 签名...");
  std::string verify_error;
  if (!VerifyReleaseSignature(state.ssh_keygen_path, state.release_archive, state.release_signature,
                              state.workspace, verify_error)) {
    state.error_message = L"发行包签名验证失败：" + Utf8ToWide(verify_error);
    return;
  }
  PostLogLine(L"✓ Ed25519 SSHSIG 离线验签通过。");
}

// The signature gate comes first and its failure returns at once, so the extractor never opens an
// archive that did not pass it.
void RunVerifyAndExtractStage(InstallRunState& state, std::uint32_t time_limit_ms) {
  const ProgressBand& band = state.band;
  StepVerifySignature(state);
  if (state.failed()) return;

  PostProgress(band.to, L"正在安全解包并检查防回滚版本...");
  // The script lies in the workspace, which RunInstall removes at the end of the run.
  const std::wstring script = state.workspace + L"\\safe_extract.py";
  if (!ExtractEmbeddedExtractor(script)) {
    state.error_message = L"无法释放内置 safe_extract.py。";
    return;
  }
  // The child opens both files itself, so the waits must come before its start.
  WaitUntilReadable(script);
  WaitUntilReadable(state.release_archive);
  std::vector<std::wstring> arguments = {script, state.release_archive,
                                         state.workspace + L"\\extracted", L"--min-version",
                                         kMinReleaseVersion};
  // The minimum version is always passed, the installed one only when there is an intact release
  // to compare with. FetchReleaseOffer compared just the version the API named; here the extractor
  // gets the installed version together with the archive itself.
  if (state.installed.status == ReleaseStatus::kInstalled &&
      !state.installed.installed_version.empty()) {
    arguments.push_back(L"--installed-version");
    arguments.push_back(Utf8ToWide(state.installed.installed_version));
  }
  const ChildProcessResult run =
      RunIsolatedPython(state.python_path, arguments, time_limit_ms, kExtractorDrainTimeMs,
                        state.python_just_written);
  // Logged before the result is looked at, so these lines appear for a failed run too.
  for (const std::wstring& line : HeldStartLines(state.python_path, run)) PostLogLine(line);
  if (!run.Succeeded()) {
    switch (ReadExtractorRefusal(run)) {
      case ExtractorRefusal::kAlreadyNewerInstalled:
        state.error_message = L"本机已安装更新版本 v" +
                              Utf8ToWide(state.installed.installed_version) +
                              L"，无需降级安装。[already_newer_installed]";
        break;
      case ExtractorRefusal::kRollbackRejected:
        state.error_message = L"拒绝安装低于安全基线或已装版本的历史包。[rollback_rejected]";
        break;
      case ExtractorRefusal::kOther:
        state.error_message =
            L"安全解包失败：" +
            ChildFailureText(run, Utf8ToWide(run.stderr_bytes + run.stdout_bytes));
        break;
    }
    return;
  }
  // The extractor always names entry_py beside root_dir.
  std::string entry;
  if (!ExtractJsonString(run.stdout_bytes, "entry_py", entry)) {
    state.error_message = L"解包结果未返回 entry_py 路径。";
    return;
  }
  // Kept as UTF-8, as the JSON gave it; RunCoreInstallerStage widens it at each use.
  state.entry_point = entry;
}

void StepCoreInstaller(InstallRunState& state) {
  RunCoreInstallerStage(state, ReleaseChildTimeLimits().core_installer_ms);
}

// When RefuseStops returns false the stage ends without an error message and with succeeded still
// false, and RunInstall's loop then finds the stop before its next step.
void RunCoreInstallerStage(InstallRunState& state, std::uint32_t time_limit_ms) {
  // The core installer switches the installation and is never stopped
  // midway: a stop taken by now ends the run here; from here on the run
  // keeps stops to its end, which follows the core installer.
  if (!RefuseStops(KeepingProgram::kCoreInstaller)) return;
  const ProgressBand& band = state.band;
  PostProgress(band.from, L"正在执行原子安装与 AI Skill 接入...");
  std::vector<std::wstring> arguments = {Utf8ToWide(state.entry_point),
                                         L"install",
                                         L"--install-root",
                                         state.install_root,
                                         L"--bin-dir",
                                         state.bin_directory,
                                         L"--min-version",
                                         kMinReleaseVersion,
                                         L"--json"};
  // Both switches are added only on request; without them the core installer gets just the fixed
  // arguments above.
  if (state.allow_downgrade) arguments.push_back(L"--allow-downgrade");
  if (state.options.no_integrate) arguments.push_back(L"--no-integrate");
  WaitUntilReadable(Utf8ToWide(state.entry_point));
  const ChildProcessResult run =
      RunIsolatedPython(state.python_path, arguments, time_limit_ms, kCoreInstallerDrainTimeMs,
                        state.python_just_written);
  for (const std::wstring& line : HeldStartLines(state.python_path, run)) PostLogLine(line);
  if (!run.Succeeded()) {
    state.error_message = L"安装内核执行失败：" +
                          ChildFailureText(run, Utf8ToWide(run.stderr_bytes + run.stdout_bytes));
    PostInstalledStateAfterFailure(state.install_root);
    return;
  }

  // Reached only after the core installer has succeeded. None of the three outcomes fails the run:
  // a PATH left unchanged costs a hint with the directory to add by hand.
  const UserPathResult path = AddToUserPath(state.bin_directory);
  switch (path.outcome) {
    case UserPathOutcome::kNamed:
      PostLogLine(L"✓ 已将 CLI 目录写入用户 PATH：" + state.bin_directory);
      break;
    case UserPathOutcome::kValueKept:
      PostLogLine(kUserPathHintPrefix + state.bin_directory);
      break;
    case UserPathOutcome::kNotWritten:
      PostLogLine(UserPathNotWrittenLine(path.error, state.bin_directory));
      break;
  }
  // Also just a hint: a missing Git does not keep the installation from counting as done.
  if (!IsGitForWindowsPresent()) {
    PostLogLine(L"! 提示：尚未检测到 Git for Windows。派发代码任务前请在新终端运行：");
    PostLogLine(L"    winget install --id Git.Git -e --source winget");
  }
  PostProgress(band.to, L"安装完成！");
  PostLogLine(
      L"==> Velmora-Veridod 安装成功！可打开新 PowerShell / CMD 运行 vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）检查环境。");
  // Set last, once the installation is complete. From here RunInstall's loop no longer looks for a
  // stop, so the maintenance copy, inventory and installed-programs steps follow without being cut
  // off.
  state.succeeded = true;
}

}  // namespace vlm
