// One complete installation, timed from the start command to the done
// message: RunInstall on a worker thread as the wizard's start command starts
// it, every message it posts time-stamped (QueryPerformanceCounter) as it
// arrives at a stand-in for the window. Against it, the floor: the same child
// programs and the same downloads, run directly in the same process (a plain
// CreateProcessW with pipes, plain WinHTTP requests), with nothing of the
// installer's own work around them. Then the same installation from an
// offline kit made once with the layout table, per stage against the online
// runs. Not a test; see bench/README.md.
//
//   full_run_bench.exe TESTBIN_DIR ROUNDS
//
// Needs the network bed's stand-in services (base setup program, metadata,
// archive and signature) and the bridge helper's port in VLM_TEST_BRIDGE_PORT;
// bench/full_run_bench starts both. The ssh-keygen bridge is put in place
// here. Machine state (installed product, base product, user PATH) is put
// back before every run and every floor pass.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/repair_prompt.h"
#include "build_constants.h"
#include "install/base_product.h"
#include "install/installed_state.h"
#include "install/inventory.h"
#include "install/maintenance_copy.h"
#include "install/offline_kit.h"
#include "install/programs_entry.h"
#include "install/release_stages.h"
#include "install/run_install.h"
#include "install/trusted_tools.h"
#include "json/json_text.h"
#include "messages/worker_protocol.h"
#include "net/secure_session.h"
#include "plain_winhttp.h"
#include "platform/embedded_resource.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/quote_argument.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "platform/workspace.h"
#include "trust/release_signature.h"
#include "trust/ssh_conventions.h"

namespace {

using vlm::UniqueHandle;

// Performance-counter ticks in one millisecond, set once at the start of wmain. NowMs divides by
// it, so nothing may be timed before that. A counter of 10,000,000 ticks a second gives 10,000
// here.
double g_ticks_per_ms = 0;

// Milliseconds with their fraction on the performance counter's own clock. A single value means
// nothing; differences do, and the stamps of RecordProc and the start time in TimedRun can be
// subtracted because both come from here.
double NowMs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / g_ticks_per_ms;
}

std::string Narrow(const std::wstring& text) { return vlm::WideToUtf8(text); }

// ---- the run, as the window sees it ------------------------------------------

struct Stamped {
  double ms;
  UINT message;
  // For a progress message the position, which TimedRun looks up in the stage table; for the done
  // message 1 on success.
  WPARAM wparam;
  std::wstring text;
};

// The messages of the current run in order of arrival. The window belongs to the main thread,
// which also pumps and reads, so RecordProc and TimedRun share this without a lock although the
// worker does the posting.
std::vector<Stamped> g_record;

// Runs inside DispatchMessageW in TimedRun, so a stamp is the moment the message is handled, not
// the moment the worker posted it.
LRESULT CALLBACK RecordProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case vlm::WM_APP_LOG:
    case vlm::WM_APP_PROGRESS:
      // The braces evaluate left to right: the time is taken before the posted text is, so
      // handling the text does not count towards the stamp.
      g_record.push_back({NowMs(), message, wparam, vlm::TakePostedText(lparam)});
      return 0;
    case vlm::WM_APP_INSTALL_DONE:
      g_record.push_back({NowMs(), message, wparam, L""});
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The positions that open the stages, in order, with the steps of the run's
// table that run between one and the next (named as the table names them,
// with the part of a step that posts two positions); taken from the table,
// so they follow its bands and names.
struct Stage {
  int position;  // -1: the done message
  std::string label;
};

// Joins the table's names with commas and puts the part once, after the whole list: steps named A
// and B with the part "download" give "A, B: download".
std::string StepNames(std::initializer_list<vlm::RunStep> steps, const char* part = nullptr) {
  std::string label;
  for (const vlm::RunStep step : steps) {
    if (!label.empty()) label += ", ";
    label += vlm::StepName(step);
  }
  if (part != nullptr) label = label + ": " + part;
  return label;
}

// Must equal the number of rows in Stages(): with fewer rows the array would be filled up with
// position 0 and an empty label. It also sizes RunTimes::stage, and the case numbers of floor_of
// in wmain are indexes into the same rows.
constexpr std::size_t kStageCount = 12;
// A row's position ends the interval its label describes. The row at the start of
// StepTrustedPython's band, for example, holds the digest and setup program of the base product,
// which run just before that position is posted. The rows must stay in the order in which a run
// posts them, since TimedRun subtracts each stamp from the one before.
std::array<Stage, kStageCount> Stages() {
  using vlm::StepProgressBand;
  return {{
      {StepProgressBand(vlm::StepCreateWorkspace).from, StepNames({vlm::StepCreateWorkspace})},
      {StepProgressBand(vlm::StepTrustedSshKeygen).from,
       StepNames({vlm::StepSystemGate, vlm::StepElevationWarning})},
      {StepProgressBand(vlm::StepBaseProduct).from,
       StepNames({vlm::StepTrustedSshKeygen, vlm::StepProductPaths,
                  vlm::StepInstalledStateAndRepair, vlm::StepOfflineKit})},
      {StepProgressBand(vlm::StepBaseProduct).to, StepNames({vlm::StepBaseProduct}, "download")},
      {StepProgressBand(vlm::StepTrustedPython).from,
       StepNames({vlm::StepBaseProduct}, "digest, setup program")},
      {StepProgressBand(vlm::StepReleaseMetadataAndDownload).from,
       StepNames({vlm::StepTrustedPython})},
      {StepProgressBand(vlm::StepReleaseMetadataAndDownload).to,
       StepNames({vlm::StepReleaseMetadataAndDownload}, "metadata")},
      {StepProgressBand(vlm::StepVerifyAndExtract).from,
       StepNames({vlm::StepReleaseMetadataAndDownload}, "archive, signature")},
      {StepProgressBand(vlm::StepVerifyAndExtract).to,
       StepNames({vlm::StepVerifyAndExtract}, "signature check")},
      {StepProgressBand(vlm::StepCoreInstaller).from,
       StepNames(
           {vlm::StepVerifyAndExtract, vlm::StepInstallFoldersPlain, vlm::StepInventorySnapshot},
           "extraction")},
      {StepProgressBand(vlm::StepCoreInstaller).to,
       StepNames({vlm::StepCoreInstaller}, "core installer, user PATH")},
      {-1, StepNames({vlm::StepMaintenanceCopy, vlm::StepInventory, vlm::StepProgramsEntry},
                     "and the run end: workspace removal")},
  }};
}

struct RunTimes {
  bool succeeded = false;
  // From the start command to the done message; it stays 0 for a failed run and for a layout.
  double total = 0;
  double stage[kStageCount] = {};  // time from the previous boundary to this one
  // Log, progress and done messages together.
  int messages = 0;
};

// One run with `asked`'s options. An install from an offline kit (kit_dir)
// posts no 70 (its archive and signature are copied, not fetched): that
// stage is counted as 0 and the next one holds the copy. A layout
// (layout_dir) is only checked to have made its kit.
RunTimes TimedRun(const vlm::InstallOptions& asked = vlm::InstallOptions()) {
  // The loop below stops when the last record is a done message, so one left from the previous run
  // would end this run at its first unrelated message.
  g_record.clear();
  RunTimes times;
  // Taken before the run lock and the repair question, so both count in the first stage.
  const double start = NowMs();
  // What the start command does before the worker starts: the run lock,
  // then the repair question (nothing is installed, so none is asked).
  vlm::RunStart run_start{vlm::TakeUserRunLock(), L"", false};
  const vlm::RepairDecision decision = vlm::PromptRepairIfCorrupt(vlm::MainWindowHandle());
  vlm::InstallOptions options = asked;
  options.repair = decision.repair;
  // The run lock moves into the worker with run_start, and the lambda is mutable so that it can be
  // moved on into RunInstall. The options are only referenced: they live in this frame, which the
  // join below keeps alive until the worker is finished.
  std::thread worker([&options, run_start = std::move(run_start)]() mutable {
    vlm::RunInstall(options, std::move(run_start));
  });
  MSG msg;
  // GetMessageW gives 0 for a quit message and -1 for an error; the comparison ends the loop on
  // both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
    // Posted messages arrive in the order the worker posted them, so once the done message is
    // recorded, every message posted before it is recorded too.
    if (!g_record.empty() && g_record.back().message == vlm::WM_APP_INSTALL_DONE) break;
  }
  // The done message does not mean the thread has returned, and a std::thread destroyed while
  // still joinable ends the process.
  worker.join();
  times.messages = static_cast<int>(g_record.size());
  times.succeeded = !g_record.empty() && g_record.back().wparam == 1;
  // The recorded texts are the only account of what went wrong, so they are printed in full before
  // the failed result goes back.
  if (!times.succeeded) {
    for (const Stamped& m : g_record) std::printf("  %s\n", Narrow(m.text).c_str());
    return times;
  }
  if (!asked.layout_dir.empty()) return times;
  // Each boundary found becomes the start of the next stage. With a start at 1000 and boundaries
  // at 1040 and 1100, the stages are 40 and 60 and the total is 100, so the stages add up to the
  // total.
  double previous = start;
  const auto stages = Stages();
  for (std::size_t i = 0; i < kStageCount; ++i) {
    // The stage's own message comes before any progress inside it.
    const auto found = std::find_if(g_record.begin(), g_record.end(), [&](const Stamped& m) {
      // The done row has no position and is found by its message; the other rows need a progress
      // message with exactly their position.
      return stages[i].position < 0 ? m.message == vlm::WM_APP_INSTALL_DONE
                                    : m.message == vlm::WM_APP_PROGRESS &&
                                          static_cast<int>(m.wparam) == stages[i].position;
    });
    if (found == g_record.end() && !asked.kit_dir.empty() &&
        stages[i].position == vlm::StepProgressBand(vlm::StepReleaseMetadataAndDownload).to) {
      continue;  // the stage's time stays 0; the next one counts from `previous`
    }
    // A missing boundary fails the run. Going on would silently add this stage's time to the next
    // one.
    if (found == g_record.end()) {
      times.succeeded = false;
      return times;
    }
    times.stage[i] = found->ms - previous;
    previous = found->ms;
  }
  // The last row is the done message, so `previous` now holds its stamp.
  times.total = previous - start;
  return times;
}

// ---- the floor: the same children and downloads, run directly ----------------

struct Direct {
  // Tells a child that exited with an error from one that never started. Both have a non-zero
  // exit_code, because 1 is the value before any child has run.
  bool ran = false;
  DWORD exit_code = 1;
  std::string out;
};

// Reads until the pipe breaks, which happens when the last write handle to it is closed. It runs
// on its own thread, so the caller may not touch `bytes` before joining that thread.
void ReadAll(HANDLE pipe, std::string* bytes) {
  char piece[4096];
  DWORD got = 0;
  while (ReadFile(pipe, piece, sizeof(piece), &got, nullptr) && got > 0) bytes->append(piece, got);
}

// Runs one child to its end with its three standard streams on pipes: two threads drain the output
// while this one feeds the input, then it waits for the exit code. Standard error is read and
// dropped, because a child would block on a full pipe that nobody empties.
Direct RunDirect(const std::wstring& program, const std::vector<std::wstring>& arguments,
                 const std::string& input = std::string()) {
  Direct result;
  std::wstring command_line = vlm::QuoteWindowsArgument(program);
  for (const std::wstring& argument : arguments) {
    command_line += L' ' + vlm::QuoteWindowsArgument(argument);
  }
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  UniqueHandle in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(in_read.put(), in_write.put(), &inheritable, 0) ||
      !CreatePipe(out_read.put(), out_write.put(), &inheritable, 0) ||
      !CreatePipe(err_read.put(), err_write.put(), &inheritable, 0)) {
    return result;
  }
  // The pipes are created with both ends inheritable. The parent's ends are taken out again, or
  // the child would inherit the write end of its own input and never see that input end.
  SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(L'\0');
  const BOOL created = CreateProcessW(program.c_str(), buffer.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
  UniqueHandle process(created ? info.hProcess : nullptr);
  UniqueHandle thread(created ? info.hThread : nullptr);
  // The child has its own copies by now. If the parent kept its write ends open, the two readers
  // would never see the end of the output.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (!process) return result;
  std::string err;
  std::thread out_reader(ReadAll, out_read.get(), &result.out);
  std::thread err_reader(ReadAll, err_read.get(), &err);
  DWORD written = 0;
  // Written only after the readers have started: a large input, such as the whole archive in the
  // signature check, can outgrow the pipe, and the child must be able to write meanwhile without
  // blocking.
  if (!input.empty()) {
    WriteFile(in_write.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }
  // Closing the pipe is what ends the input. It has to come before the wait, since a child that
  // reads to the end of its input would otherwise never exit.
  in_write.reset();
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &result.exit_code);
  // After the joins the output is complete; the exit of the child alone does not mean that the
  // last bytes have been read.
  out_reader.join();
  err_reader.join();
  result.ran = true;
  return result;
}

struct FloorTimes {
  bool ok = false;
  // One time for each child or download, in the order Floor runs them; floor_of in wmain assigns
  // them to the stages.
  double kat = 0, base_download = 0, setup = 0, probe = 0, metadata = 0, downloads = 0, verify = 0,
         extract = 0, core_installer = 0;
  // Adds the timed pieces only. The small work between them in Floor, such as writing the signer
  // files or reading the archive back, is left out, so this is less than the time Floor itself
  // takes.
  double Total() const {
    return kat + base_download + setup + probe + metadata + downloads + verify + extract +
           core_installer;
  }
};

// Calls the work once, on this thread. The work hands its results out through captured references,
// which is why the callers declare their result variables before the call.
template <typename Work>
double Timed(Work work) {
  const double start = NowMs();
  work();
  return NowMs() - start;
}

// Each step needs what earlier ones left: the setup program installs the Python that the probe,
// the extraction and the core installer use, and the metadata names the two downloads. The first
// failure therefore ends the pass. The machine must have been reset before, as floor_pass does.
FloorTimes Floor(const std::wstring& directory, const std::wstring& ssh_keygen,
                 const std::wstring& local) {
  FloorTimes t;
  // Prints the step and returns the times so far with `ok` still false.
  auto fail = [&](const char* what) {
    std::printf("  floor: %s failed\n", what);
    return t;
  };
  // Only a path at this point; the setup program below puts the file there.
  const std::wstring python = local + L"\\Programs\\Velmora\\python\\python.exe";

  // The known-answer test: the positive and the negative run.
  const std::wstring allowed = directory + L"\\allowed";
  const std::wstring probe_sig = directory + L"\\probe.sig";
  vlm::WriteFileNoReparse(
      allowed, vlm::FormatAllowedSignersLine(vlm::kKnownAnswerPrincipal, vlm::kKnownAnswerNamespace,
                                             vlm::kKnownAnswerPublicKey));
  vlm::WriteFileNoReparse(probe_sig, vlm::kKnownAnswerSignature);
  const auto kat_arguments =
      vlm::SshVerifyArguments(allowed, vlm::Utf8ToWide(vlm::kKnownAnswerPrincipal),
                              vlm::Utf8ToWide(vlm::kKnownAnswerNamespace), probe_sig);
  Direct positive, negative;
  // The same signature is checked against the message it was made for and against another one.
  t.kat = Timed([&] {
    positive = RunDirect(ssh_keygen, kat_arguments, std::string(vlm::kKnownAnswerSignedMessage));
    negative = RunDirect(ssh_keygen, kat_arguments, std::string(vlm::kKnownAnswerUnsignedMessage));
  });
  // The negative run must fail, and exit_code is 1 even when no child was started; only `ran`
  // shows that the tool really refused the message. The positive run needs no such test, since a
  // child that never started already fails the comparison with 0.
  if (positive.exit_code != 0 || !negative.ran || negative.exit_code == 0) return fail("kat");

  const std::wstring setup = directory + L"\\Velmora-1.7.20-win64-setup.exe";
  bool downloaded = false;
  t.base_download = Timed([&] { downloaded = bench::Download(vlm::PinnedBaseSetupUrl(), setup); });
  if (!downloaded) return fail("base setup download");
  Direct setup_run;
  t.setup = Timed([&] {
    setup_run =
        RunDirect(setup, {L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/NORESTART", L"/CURRENTUSER"});
  });
  if (setup_run.exit_code != 0) return fail("setup program");
  Direct probe;
  t.probe = Timed([&] {
    probe = RunDirect(python, {L"-I", L"-X", L"utf8", L"-B", L"-c",
                               L"import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)"});
  });
  if (probe.exit_code != 0) return fail("python probe");

  bench::Fetched metadata;
  t.metadata = Timed([&] {
    metadata = bench::Fetch(vlm::ReleaseMetadataUrl(), L"POST", "{\"platform\":\"windows\"}", L"");
  });
  std::string download_url, signature_url;
  if (metadata.status != 200 ||
      !vlm::ExtractJsonString(metadata.body, "download_url", download_url) ||
      !vlm::ExtractJsonString(metadata.body, "signature_url", signature_url)) {
    return fail("metadata");
  }
  const std::wstring archive = directory + L"\\veridod-release.tar.gz";
  const std::wstring signature = archive + L".sig";
  bool fetched = false;
  // One after the other; the signature is requested only if the archive arrived.
  t.downloads = Timed([&] {
    fetched = bench::Download(vlm::Utf8ToWide(download_url), archive) &&
              bench::Download(vlm::Utf8ToWide(signature_url), signature);
  });
  if (!fetched) return fail("archive download");

  const std::wstring release_signers = directory + L"\\allowed_signers";
  // One line for each release key under the same principal, so a signature by either key is
  // accepted.
  vlm::WriteFileNoReparse(
      release_signers, vlm::FormatAllowedSignersLine(vlm::kReleasePrincipal, vlm::kReleaseNamespace,
                                                     vlm::kReleaseKey1) +
                           vlm::FormatAllowedSignersLine(
                               vlm::kReleasePrincipal, vlm::kReleaseNamespace, vlm::kReleaseKey2));
  std::string archive_bytes;
  // Read before the clock starts: the verify time holds the child and the piping of these bytes to
  // it, not the reading of the file.
  vlm::ReadFileBounded(archive, archive_bytes, vlm::kReleaseArchiveCap);
  Direct verify;
  t.verify = Timed([&] {
    verify =
        RunDirect(ssh_keygen,
                  vlm::SshVerifyArguments(release_signers, vlm::Utf8ToWide(vlm::kReleasePrincipal),
                                          vlm::Utf8ToWide(vlm::kReleaseNamespace), signature),
                  archive_bytes);
  });
  if (verify.exit_code != 0) return fail("signature check");

  const std::wstring script = directory + L"\\safe_extract.py";
  if (!vlm::ExtractEmbeddedExtractor(script)) return fail("extractor script");
  Direct extract;
  t.extract = Timed([&] {
    extract =
        RunDirect(python, {L"-I", L"-X", L"utf8", L"-B", script, archive,
                           directory + L"\\extracted", L"--min-version", vlm::kMinReleaseVersion});
  });
  // The extractor reports in JSON on its standard output; `entry_py` is the script that Python
  // runs next as the core installer.
  std::string entry;
  if (extract.exit_code != 0 || !vlm::ExtractJsonString(extract.out, "entry_py", entry)) {
    return fail("extraction");
  }
  const std::wstring root = local + L"\\Velmora-Veridod";
  Direct core;
  t.core_installer = Timed([&] {
    core = RunDirect(python, {L"-I", L"-X", L"utf8", L"-B", vlm::Utf8ToWide(entry), L"install",
                              L"--install-root", root, L"--bin-dir", root + L"\\bin",
                              L"--min-version", vlm::kMinReleaseVersion, L"--json"});
  });
  if (core.exit_code != 0) return fail("core installer");
  t.ok = true;
  return t;
}

// ---- machine state -----------------------------------------------------------

struct UserPath {
  bool present = false;
  DWORD type = REG_EXPAND_SZ;
  std::vector<BYTE> data;
};

// Keeps the raw bytes and the registry type, with references such as %USERPROFILE% left
// unexpanded, so that RestoreUserPath can write back the same value. A user without a Path gives
// `present` false.
UserPath ReadUserPath() {
  UserPath path;
  DWORD size = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY | RRF_NOEXPAND,
                   &path.type, nullptr, &size) != ERROR_SUCCESS) {
    return path;
  }
  path.data.resize(size);
  path.present = RegGetValueW(HKEY_CURRENT_USER, L"Environment", L"Path", RRF_RT_ANY | RRF_NOEXPAND,
                              &path.type, path.data.data(), &size) == ERROR_SUCCESS;
  // The size from the first call may leave room for a terminator that the data does not need; the
  // second call sets the real length, and the buffer is cut to it.
  path.data.resize(size);
  return path;
}

// A Path that did not exist before is deleted again rather than written as an empty value.
void RestoreUserPath(const UserPath& path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  if (path.present) {
    RegSetValueExW(key, L"Path", 0, path.type, path.data.data(),
                   static_cast<DWORD>(path.data.size()));
  } else {
    RegDeleteValueW(key, L"Path");
  }
  RegCloseKey(key);
}

// Works on the current user's real folders and registry: an installed product and base product are
// deleted, not set aside. Only the Path is restored, from the copy given.
void ResetMachine(const std::wstring& local, const UserPath& path) {
  vlm::RemoveTree(local + L"\\Velmora-Veridod");
  vlm::RemoveTree(local + L"\\Programs\\Velmora");
  // What a run leaves for Windows: each round is a first installation.
  DeleteFileW(vlm::InventoryFilePath().c_str());
  DeleteFileW(vlm::MaintenanceCopyPath().c_str());
  vlm::DeleteProgramsEntry();
  RestoreUserPath(path);
}

bool PlaceSshKeygenBridge(const std::wstring& testbin, const std::wstring& ssh_keygen) {
  wchar_t port[32] = {};
  const DWORD n = GetEnvironmentVariableW(L"VLM_TEST_BRIDGE_PORT", port, 32);
  // The call returns 0 for an unset variable and the needed size for one too long for the buffer,
  // which is then 32 or more.
  if (n == 0 || n >= 32) return false;
  // The result does not matter here: the folder may exist already, and if it could not be made,
  // the copy below fails.
  CreateDirectoryW(ssh_keygen.substr(0, ssh_keygen.find_last_of(L'\\')).c_str(), nullptr);
  // Replaces a file already at that path, and writes the bridge's port and tool name beside it.
  return CopyFileW((testbin + L"\\vlm_bridge.exe").c_str(), ssh_keygen.c_str(), FALSE) &&
         vlm::WriteFileNoReparse(ssh_keygen + L".bridge",
                                 "port=" + Narrow(port) + "\ntool=ssh-keygen\n");
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 10, 20, 40, 100
// give 30. The list may not be empty, which wmain ensures with at least one round.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median [lowest, highest]" in a column of fixed width.
std::string Spread(const std::vector<double>& values) {
  // The values 900, 1000 and 1200 give "  1000 [  900,  1200]", 21 characters, the width of the
  // table's column headings.
  char text[64];
  static_cast<void>(std::snprintf(text, sizeof(text), "%6.0f [%5.0f,%6.0f]", Median(values),
                                  *std::min_element(values.begin(), values.end()),
                                  *std::max_element(values.begin(), values.end())));
  return text;
}

}  // namespace

// Warms up with one floor pass, runs the paired online rounds, prints them per stage, then makes a
// kit and compares offline runs with the online ones already held. Returns 2 for wrong usage and 1
// as soon as a run or pass fails, so the tables are only printed from complete rounds.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: full_run_bench TESTBIN_DIR ROUNDS\n");
    return 2;
  }
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_ticks_per_ms = static_cast<double>(frequency.QuadPart) / 1000.0;
  // Text that is not a number reads as 0 and becomes one round; the medians and extremes below
  // need at least one value.
  const int rounds = std::max(1, _wtoi(argv[2]));
  // As the installer's process does at its start.
  vlm::StartLoadingCertificateChecks();

  const std::wstring local = vlm::GetKnownFolderPath(FOLDERID_LocalAppData);
  const std::wstring ssh_keygen =
      vlm::GetKnownFolderPath(FOLDERID_System) + L"\\OpenSSH\\ssh-keygen.exe";
  if (local.empty() || !PlaceSshKeygenBridge(argv[1], ssh_keygen)) {
    std::fprintf(stderr, "cannot place the ssh-keygen bridge (VLM_TEST_BRIDGE_PORT?)\n");
    return 1;
  }
  // Read once, before the first reset. Every later restore writes this copy, so changes made by
  // the runs cannot pile up.
  const UserPath original_path = ReadUserPath();

  WNDCLASSW wc = {};
  wc.lpfnWndProc = RecordProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"VlmBenchRecordingWindow";
  RegisterClassW(&wc);
  // A message-only window, created on this thread so that its messages land in the queue TimedRun
  // pumps. It must be registered as the main window before the first run.
  HWND window = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                wc.hInstance, nullptr);
  vlm::SetMainWindowHandle(window);

  // One floor pass on a reset machine, with its downloads in a folder named after the process and
  // the round; that folder and the installation are removed again whatever the outcome.
  auto floor_pass = [&](int round) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring directory = std::wstring(temp) + L"vlm-bench-floor-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(round);
    CreateDirectoryW(directory.c_str(), nullptr);
    ResetMachine(local, original_path);
    const FloorTimes t = Floor(directory, ssh_keygen, local);
    vlm::RemoveTree(directory);
    ResetMachine(local, original_path);
    return t;
  };

  // Wine's first start of each program is slower than the rest: one floor
  // pass first, not counted.
  if (!floor_pass(0).ok) return 1;

  // These lists run in parallel: the same index is the same round in each, which the differences
  // below rely on.
  std::vector<double> totals, floors, overheads;
  std::vector<RunTimes> runs;
  std::vector<FloorTimes> passes;
  for (int round = 1; round <= rounds; ++round) {
    // The order alternates, so neither side always runs second.
    RunTimes run;
    FloorTimes floor;
    if (round % 2 == 1) {
      ResetMachine(local, original_path);
      run = TimedRun();
      floor = floor_pass(round);
    } else {
      floor = floor_pass(round);
      ResetMachine(local, original_path);
      run = TimedRun();
    }
    // In even rounds the run comes last, and nothing else would remove what it installed.
    ResetMachine(local, original_path);
    if (!run.succeeded || !floor.ok) {
      std::printf("round %d: %s\n", round, run.succeeded ? "floor failed" : "run failed");
      return 1;
    }
    runs.push_back(run);
    passes.push_back(floor);
    totals.push_back(run.total);
    floors.push_back(floor.Total());
    overheads.push_back(run.total - floor.Total());
    std::printf("round %d: run %.0f ms (%d messages), floor %.0f ms, overhead %.0f ms\n", round,
                run.total, run.messages, floor.Total(), run.total - floor.Total());
    std::fflush(stdout);
  }

  // Per stage: the run's time against the children and downloads inside it.
  auto floor_of = [](const FloorTimes& f, std::size_t stage) {
    switch (stage) {
      case 2:
        return f.kat;
      case 3:
        return f.base_download;
      case 4:
        return f.setup;
      case 5:
        return f.probe;
      case 6:
        return f.metadata;
      case 7:
        return f.downloads;
      case 8:
        return f.verify;
      case 9:
        return f.extract;
      case 10:
        return f.core_installer;
      default:
        return 0.0;
    }
  };
  std::printf("\nper stage over %d rounds, ms, each as median [lowest, highest]\n", rounds);
  std::printf("  %-47s %21s %21s %21s\n", "", "run", "floor", "above floor");
  // The label of 12, a space and the text of 34 fill the 47 characters that the heading line
  // leaves blank.
  auto print_row = [](const char* label, const std::string& what, const std::vector<double>& run,
                      const std::vector<double>& floor, const std::vector<double>& above) {
    std::printf("  %-12s %-34s %s %s %s\n", label, what.c_str(), Spread(run).c_str(),
                Spread(floor).c_str(), Spread(above).c_str());
  };
  const auto stages = Stages();
  for (std::size_t i = 0; i < kStageCount; ++i) {
    std::vector<double> stage_run, stage_floor, stage_above;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      stage_run.push_back(runs[r].stage[i]);
      stage_floor.push_back(floor_of(passes[r], i));
      // Paired within the round, so that a slow round does not count twice.
      stage_above.push_back(stage_run.back() - stage_floor.back());
    }
    char label[64];  // two stage positions always fit
    if (i == 0) {
      static_cast<void>(std::snprintf(label, sizeof(label), "start -> %d", stages[i].position));
    } else if (stages[i].position < 0) {
      static_cast<void>(std::snprintf(label, sizeof(label), "%d -> done", stages[i - 1].position));
    } else {
      static_cast<void>(std::snprintf(label, sizeof(label), "%d -> %d", stages[i - 1].position,
                                      stages[i].position));
    }
    print_row(label, stages[i].label, stage_run, stage_floor, stage_above);
  }
  print_row("start -> done", "the whole run", totals, floors, overheads);
  // The median of the differences, not the difference of the medians. Runs of 100, 200, 300 over
  // floors of 90, 150, 290 differ by 10, 50, 10: the median is 10, while the medians differ by 50.
  std::printf("overhead of the run above the floor: median %.0f ms, lowest %.0f, highest %.0f\n",
              Median(overheads), *std::min_element(overheads.begin(), overheads.end()),
              *std::max_element(overheads.begin(), overheads.end()));

  // The same installation from an offline kit (--install --from), made once
  // here with --layout from the same stand-in services, against the online
  // run of the same round number.
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  vlm::InstallOptions layout;
  layout.layout_dir =
      std::wstring(temp) + L"vlm-bench-kit-" + std::to_wstring(GetCurrentProcessId());
  if (!TimedRun(layout).succeeded) {
    std::printf("layout failed\n");
    return 1;
  }
  // The folder the layout run filled is the kit for every offline run, so it is removed only after
  // the last of them.
  vlm::InstallOptions offline;
  offline.kit_dir = layout.layout_dir;
  ResetMachine(local, original_path);
  if (!TimedRun(offline).succeeded) return 1;  // Wine's first start, not counted
  std::vector<RunTimes> offline_runs;
  for (int round = 1; round <= rounds; ++round) {
    ResetMachine(local, original_path);
    const RunTimes run = TimedRun(offline);
    ResetMachine(local, original_path);
    if (!run.succeeded) {
      std::printf("offline round %d: run failed\n", round);
      return 1;
    }
    offline_runs.push_back(run);
    std::printf("offline round %d: run %.0f ms (%d messages)\n", round, run.total, run.messages);
    std::fflush(stdout);
  }
  vlm::RemoveTree(layout.layout_dir);
  std::printf("\nfrom an offline kit against online, per stage over %d rounds, ms\n", rounds);
  std::printf("  %-47s %21s %21s %21s\n", "", "online", "offline", "offline - online");
  std::vector<double> offline_totals, offline_saved;
  // One pass more than there are stages: the last one compares the totals. `stages` has no row for
  // it, so the label code tests for that pass first.
  for (std::size_t i = 0; i <= kStageCount; ++i) {
    std::vector<double> online_stage, offline_stage, difference;
    for (std::size_t r = 0; r < offline_runs.size(); ++r) {
      online_stage.push_back(i < kStageCount ? runs[r].stage[i] : runs[r].total);
      offline_stage.push_back(i < kStageCount ? offline_runs[r].stage[i] : offline_runs[r].total);
      // Negative where the kit is faster. With 50 and 400 online for the metadata and download
      // stages and 0 and 30 offline, the rows show -50 and -370; read these two together, since
      // the offline copy falls entirely in the second.
      difference.push_back(offline_stage.back() - online_stage.back());
    }
    char label[64];
    if (i == kStageCount) {
      static_cast<void>(std::snprintf(label, sizeof(label), "start -> done"));
    } else if (i == 0) {
      static_cast<void>(std::snprintf(label, sizeof(label), "start -> %d", stages[i].position));
    } else if (stages[i].position < 0) {
      static_cast<void>(std::snprintf(label, sizeof(label), "%d -> done", stages[i - 1].position));
    } else {
      static_cast<void>(std::snprintf(label, sizeof(label), "%d -> %d", stages[i - 1].position,
                                      stages[i].position));
    }
    print_row(label, i == kStageCount ? std::string("the whole run") : stages[i].label,
              online_stage, offline_stage, difference);
  }
  // Cleared before the window is destroyed, so that the stored handle never refers to a window
  // that is gone.
  vlm::SetMainWindowHandle(nullptr);
  DestroyWindow(window);
  return 0;
}
