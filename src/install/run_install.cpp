#include "install/run_install.h"

#include <cstddef>
#include <exception>
#include <iterator>
#include <string>

#include "build_constants.h"
#include "install/base_product.h"
#include "install/installed_state.h"
#include "install/inventory.h"
#include "install/maintenance_copy.h"
#include "install/offline_kit.h"
#include "install/programs_entry.h"
#include "install/release_stages.h"
#include "install/trusted_tools.h"
#include "messages/worker_protocol.h"
#include "platform/run_lock.h"
#include "platform/run_stop.h"
#include "platform/system_facts.h"
#include "state/product_layout.h"
#include "trust/known_answer_test.h"

namespace vlm {
namespace {

// One line of the run's table: a step, how reports name it, and the
// positions of its first and last status lines (ProgressBand).
struct RunStepEntry {
  const char* name;
  RunStep step;
  int from;
  int to;
};

// The run's order, one step a line. A stop may take effect before any of
// them up to the core installer. The steps after it run only when it has
// installed and only let Windows know of the product: they fail nothing
// (a "! " line says what they could not do) and take no stop.
// clang-format off
constexpr RunStepEntry kSteps[] = {
    {"create workspace",              StepCreateWorkspace,             5,   5},
    {"system gate",                   StepSystemGate,                  5,   5},
    {"elevation warning",             StepElevationWarning,            5,   5},
    {"trusted ssh-keygen",            StepTrustedSshKeygen,           15,  15},
    {"product paths",                 StepProductPaths,               15,  15},
    {"installed state and repair",    StepInstalledStateAndRepair,    15,  15},
    {"offline kit",                   StepOfflineKit,                 15,  15},
    {"base product",                  StepBaseProduct,                25,  40},
    {"trusted Python",                StepTrustedPython,              50,  50},
    {"release metadata and download", StepReleaseMetadataAndDownload, 60,  70},
    {"verify and extract",            StepVerifyAndExtract,           78,  85},
    {"install folders plain",         StepInstallFoldersPlain,        85,  85},
    {"inventory snapshot",            StepInventorySnapshot,          85,  85},
    {"core installer",                StepCoreInstaller,              92, 100},
    {"maintenance copy",              StepMaintenanceCopy,           100, 100},
    {"inventory",                     StepInventory,                 100, 100},
    {"installed-programs entry",      StepProgramsEntry,             100, 100},
};

// --layout DIR: the same frame makes an offline kit instead of installing.
constexpr RunStepEntry kLayoutSteps[] = {
    {"create workspace",              StepCreateWorkspace,             5,   5},
    {"system gate",                   StepSystemGate,                  5,   5},
    {"kit folder",                    StepLayoutFolder,                5,   5},
    {"trusted ssh-keygen",            StepTrustedSshKeygen,           15,  15},
    {"base setup program",            StepLayoutBaseSetup,            25,  40},
    {"release metadata and download", StepLayoutRelease,              60,  70},
    {"verify signature",              StepVerifySignature,            78,  78},
    {"write kit",                     StepWriteKit,                   85, 100},
};
// clang-format on

// One of the two tables.
struct RunTable {
  const RunStepEntry* steps;
  std::size_t count;
};
constexpr RunTable kInstallTable{kSteps, std::size(kSteps)};
constexpr RunTable kLayoutTable{kLayoutSteps, std::size(kLayoutSteps)};

// The bar never moves back during a run: each band is in order and starts
// where the one before it ended or later.
constexpr bool BandsInOrder(RunTable table) {
  int reached = 0;
  for (std::size_t i = 0; i < table.count; ++i) {
    if (table.steps[i].from < reached || table.steps[i].to < table.steps[i].from) return false;
    reached = table.steps[i].to;
  }
  return reached <= 100;
}

ProgressBand BandAt(RunTable table, std::size_t index) {
  const RunStepEntry& entry = table.steps[index];
  return {entry.from, entry.to, index + 1 < table.count ? table.steps[index + 1].from : 100};
}
static_assert(BandsInOrder(kInstallTable) && BandsInOrder(kLayoutTable),
              "the run's progress bands must not move the bar back");

constexpr wchar_t kWorkspacePrefix[] = L"vlm-win-inst-";
constexpr wchar_t kRunStoppedText[] =
    L"用户已停止本次安装；已完成的步骤保持不变，未完成的步骤未做任何更改。";

}  // namespace

std::wstring RunLockRefusal(const UserRunLock& lock) {
  if (lock.status == RunLockStatus::kBusy) {
    return L"本用户的另一个安装或诊断包导出正在进行，请等待其完成后再试；本次未做任何更改。";
  }
  return L"无法获取本用户的安装锁，为避免两个安装同时进行，本次未做任何更改。" +
         RunLockUnavailableDetail(lock.error, lock.path);
}

ProgressBand StepProgressBand(RunStep step) {
  for (const RunTable table : {kInstallTable, kLayoutTable}) {
    for (std::size_t i = 0; i < table.count; ++i) {
      if (table.steps[i].step == step) return BandAt(table, i);
    }
  }
  return ProgressBand{};
}

const char* StepName(RunStep step) {
  for (const RunTable table : {kInstallTable, kLayoutTable}) {
    for (std::size_t i = 0; i < table.count; ++i) {
      if (table.steps[i].step == step) return table.steps[i].name;
    }
  }
  return "";
}

void StepCreateWorkspace(InstallRunState& state) {
  // Under the run lock no other run of this user is live; a self-test's
  // known-answer workspace is, and its held marker keeps it.
  RemoveStaleWorkspaces(kWorkspacePrefix);
  RemoveStaleWorkspaces(kKnownAnswerWorkspacePrefix);
  state.workspace_ownership = MakeLiveTempDir(kWorkspacePrefix);
  state.workspace = state.workspace_ownership.path();
  if (state.workspace.empty()) {
    state.error_message = L"无法创建安全临时工作目录。";
    return;
  }
  PostProgress(state.band.from, L"正在校验系统环境...");
}

void StepSystemGate(InstallRunState& state) {
  std::uint32_t major = 0;
  std::uint32_t build = 0;
  if (!GetWindowsVersion(major, build)) {
    state.error_message = L"需要 Windows 10 2004（Build 19041）或更高版本（当前 Build " +
                          std::to_wstring(build) + L"）。";
  }
}

void StepElevationWarning(InstallRunState&) { WarnWhenElevated(IsProcessElevated); }

void WarnWhenElevated(ElevationQuery is_elevated) {
  if (is_elevated()) {
    PostLogLine(
        L"! 提示：检测到以管理员身份运行，建议改用普通用户直接双击安装以避免目录权限归属 Administrators。");
  }
}

void StepProductPaths(InstallRunState& state) {
  state.local_app_data = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (state.local_app_data.empty()) {
    // Paths formed from an empty prefix would point at the current drive's root.
    state.error_message = L"无法定位当前用户的本地应用数据目录（LocalAppData）。";
    return;
  }
  const ProductLayout layout = ProductLayoutFor(state.local_app_data);
  state.base_directory = layout.base.directory;
  state.base_program = layout.base.program;
  state.install_root = layout.install.root;
  state.bin_directory = layout.install.bin;
}

RunResult RunInstall(const InstallOptions& options, RunStart start) {
  RunResult result;
  {
    // The stop, the lock and the workspace end together, before the done
    // message lets the next run start: a run started then is the live one.
    const RunStopOwner stop;
    InstallRunState state;
    UserRunLock lock = std::move(start.lock);
    try {
      state.options = options;
      state.unattended = start.unattended;
      // Before the first step: a refused run touches nothing.
      if (lock.status != RunLockStatus::kTaken) {
        state.error_message = RunLockRefusal(lock);
      } else {
        const RunTable table = options.layout_dir.empty() ? kInstallTable : kLayoutTable;
        for (std::size_t i = 0; i < table.count; ++i) {
          result.ended_in = table.steps[i].name;
          if (!state.succeeded && RunStopRequested()) {
            state.stopped = true;
            break;
          }
          state.band = BandAt(table, i);
          table.steps[i].step(state);
          if (state.failed()) break;
        }
      }
    } catch (const std::exception& error) {
      // The standard library throws where memory or a thread cannot be had;
      // the run fails instead of the process.
      state.succeeded = false;
      std::wstring detail;
      for (const char* p = error.what(); *p != '\0'; ++p) {
        detail.push_back(static_cast<unsigned char>(*p) < 0x80 ? static_cast<wchar_t>(*p) : L'?');
      }
      state.error_message = L"安装过程中发生意外错误：" + detail;
    }

    // From here on the run only cleans up: a stop is taken now or not at all.
    // A stopped run fails with the stop's text, whatever the step it ended in
    // said.
    if (!EndStops() && !state.succeeded) state.stopped = true;
    if (state.stopped) state.error_message = kRunStoppedText;
    state.workspace_ownership.Remove();
    if (!state.succeeded) {
      PostLogLine(L"× 安装中止：" + state.error_message);
      if (!start.saved_log.empty()) PostLogLine(L"本次安装日志已保存：" + start.saved_log);
      PostProgress(0, L"安装失败，请查看日志。");
    }
    if (state.succeeded) {
      result = RunResult{RunOutcome::kInstalled, nullptr};
    } else if (state.stopped) {
      result.outcome = RunOutcome::kStopped;
    } else {
      result.outcome =
          lock.status == RunLockStatus::kBusy ? RunOutcome::kRefusedBusy : RunOutcome::kFailed;
    }
  }
  PostInstallDone(result.outcome == RunOutcome::kInstalled ? InstallEnd::kInstalled
                  : result.outcome == RunOutcome::kStopped ? InstallEnd::kStopped
                                                           : InstallEnd::kFailed);
  return result;
}

}  // namespace vlm
