#include "platform/run_stop.h"

#include <mutex>

namespace vlm {
namespace {

// The live run, if any. At most one run is live in a process (the run lock
// and the window's busy flag see to that); a second owner would run without
// a stop rather than take the first one's.
struct LiveRun {
  HANDLE event = nullptr;
  bool keeping = false;  // a program that changes the machine runs
  KeepingProgram program = KeepingProgram::kBaseSetup;
  bool kept = false;  // asked for while `keeping` ran
  bool requested = false;
  bool ending = false;  // the run only cleans up (EndStops)
};

std::mutex g_lock;
LiveRun g_live;
thread_local HANDLE t_stop_event = nullptr;
HANDLE g_unstoppable_child_job = nullptr;  // under g_lock, valid while recorded
bool g_process_ending = false;             // under g_lock

void LiftKillOnClose(HANDLE job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};  // no kill-on-close
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
}

// Under g_lock, with a live run.
void TakeStop() {
  if (!g_live.requested) {
    g_live.requested = true;
    SetEvent(g_live.event);
  }
}

}  // namespace

RunStopOwner::RunStopOwner() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!event_) return;
  std::lock_guard<std::mutex> held(g_lock);
  if (g_live.event != nullptr) {
    event_.reset();
    return;
  }
  g_live = LiveRun{event_.get()};
  t_stop_event = event_.get();
}

RunStopOwner::~RunStopOwner() {
  if (!event_) return;
  std::lock_guard<std::mutex> held(g_lock);
  g_live = LiveRun{};
  t_stop_event = nullptr;
}

StopAnswer RequestRunStop() {
  std::lock_guard<std::mutex> held(g_lock);
  if (g_live.event == nullptr || g_live.ending) return StopAnswer::kNoRun;
  if (g_live.keeping) {
    g_live.kept = true;
    return g_live.program == KeepingProgram::kBaseSetup ? StopAnswer::kKeptForBaseSetup
                                                        : StopAnswer::kKeptForCoreInstaller;
  }
  TakeStop();
  return StopAnswer::kTaken;
}

HANDLE ThreadStopEvent() { return t_stop_event; }

void ShareThreadStopEvent(HANDLE event) { t_stop_event = event; }

bool RunStopRequested() {
  return t_stop_event != nullptr && WaitForSingleObject(t_stop_event, 0) == WAIT_OBJECT_0;
}

bool RefuseStops(KeepingProgram program) {
  std::lock_guard<std::mutex> held(g_lock);
  if (t_stop_event == nullptr || g_live.event != t_stop_event) return true;
  if (g_live.requested) return false;
  g_live.keeping = true;
  g_live.program = program;
  return true;
}

bool EndStops() {
  std::lock_guard<std::mutex> held(g_lock);
  if (t_stop_event == nullptr || g_live.event != t_stop_event) return true;
  g_live.ending = true;
  return !g_live.requested;
}

void AllowStops(bool take_kept) {
  std::lock_guard<std::mutex> held(g_lock);
  if (t_stop_event == nullptr || g_live.event != t_stop_event) return;
  g_live.keeping = false;
  if (g_live.kept && take_kept) TakeStop();
  g_live.kept = false;
}

bool SetUnstoppableChildJob(HANDLE job) {
  std::lock_guard<std::mutex> held(g_lock);
  if (job == nullptr) {
    g_unstoppable_child_job = nullptr;
    return true;
  }
  if (t_stop_event == nullptr || g_live.event != t_stop_event || !g_live.keeping) return false;
  g_unstoppable_child_job = job;
  // Started after the end was announced (the stop was already refused).
  if (g_process_ending) LiftKillOnClose(job);
  return true;
}

void LetUnstoppableChildOutliveTheProcess() {
  // Under the lock: the runner forgets the job before it closes it.
  std::lock_guard<std::mutex> held(g_lock);
  g_process_ending = true;
  if (g_unstoppable_child_job != nullptr) LiftKillOnClose(g_unstoppable_child_job);
}

}  // namespace vlm
