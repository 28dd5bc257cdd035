// The uninstall: removes what the installations recorded (install/inventory.h)
// and nothing else, from paths formed from the known folders only (the
// installed-programs entry's values are never taken as paths), never through
// a link. Order: find out whether anything is there; check, before removing
// anything, that nothing to be removed is in use and that the PATH value can
// be read; then the recorded files whose size and SHA-256 still match, their
// folders bottom-up when empty, the PATH entry, the kept downloads, the
// inventory, the maintenance copy, and last the entry, so that an uninstall
// that fails can be started again from the same place. The base product, the
// saved logs and everything not in the inventory stay.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace vlm {

// A stop (Ctrl+C, a console close) is taken only before removal begins.
struct UninstallStop {
  std::mutex lock;
  bool requested = false;  // under lock
  bool removing = false;   // under lock
};

// Any thread: true when the stop is taken (removal has not begun), false
// when the uninstall is removing and goes on to its end.
bool RequestUninstallStop(UninstallStop& stop);

enum class UninstallOutcome {
  kRemoved,       // what was recorded is gone; what stayed is named in the lines
  kNotInstalled,  // no entry, no inventory, no installed-release pointer: nothing was done
  kFailed,        // `reason` says why; in use or unreadable: nothing was removed
  kStopped,       // stopped before removal began: nothing was changed
};

struct UninstallResult {
  UninstallOutcome outcome = UninstallOutcome::kFailed;
  std::wstring reason;  // kFailed: the text after "× 卸载中止："
  int kept = 0;         // files that stayed under the install root or were recorded as changed
};

// The uninstall's lines, as a run's log lines ("✓ ", "! ", "× ", "==> ").
using UninstallLine = std::function<void(const std::wstring& line)>;

// The caller holds the run lock. Blocks until done; reports every line
// through `line`, the failure line included.
UninstallResult RunUninstall(const UninstallLine& line, UninstallStop& stop);

}  // namespace vlm
