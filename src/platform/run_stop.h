// The stop signal of an install run: one manual-reset event that the run owns
// and that a stop sets once and nothing resets. The run's own waits (a request
// being sent or its answer awaited, a check program of the run's) wait on it
// beside their own handles and give up at once when it is set; between steps
// the run looks at it. Nothing polls it and no timer serves it.
//
// A stop is taken only while the run may stop: never while a program that
// changes the machine runs (the base product's setup program, the core
// installer), which the run announces with RefuseStops first; a stop asked
// for meanwhile is kept and taken when the program has ended. Taking and
// keeping are decided under one lock, so a stop is either taken before such a
// program starts or kept while it runs, never taken inside it.
#pragma once

#include <windows.h>

#include "platform/handles.h"

namespace vlm {

// Owned by the install run for its whole length, on the run's thread. While
// it lives it is the process's live run, which RequestRunStop reaches, and its
// event is the stop signal of the thread that made it (ThreadStopEvent). A run
// that cannot make its event runs as before, without a stop.
class RunStopOwner {
 public:
  RunStopOwner();
  RunStopOwner(const RunStopOwner&) = delete;
  RunStopOwner& operator=(const RunStopOwner&) = delete;
  ~RunStopOwner();

 private:
  UniqueHandle event_;
};

// The programs that change the machine, during which a stop is kept
// rather than taken (RefuseStops).
enum class KeepingProgram {
  kBaseSetup,      // the base product's setup program
  kCoreInstaller,  // the release's core installer
};

// What became of a stop asked for.
enum class StopAnswer {
  kTaken,  // the run gives up what it waits for and ends as stopped
  // The base product's setup program runs: the run takes the stop as soon as
  // it has ended, before its next step.
  kKeptForBaseSetup,
  // The core installer runs: the run ends with it, as it would have; the stop
  // is not taken.
  kKeptForCoreInstaller,
  kNoRun,  // no run is live, or it only cleans up (EndStops): nothing to stop
};

// Any thread (the window's close prompt, a console's Ctrl+C): stops the live
// run, at once or, while a program that changes the machine runs, as soon as
// that program has ended. A taken stop ends the run within about a second:
// it removes its workspace and ends as stopped.
StopAnswer RequestRunStop();

// The stop event of the run the calling thread works for; null on any other
// thread (the window, a diagnostics export, the self-test), whose waits then
// wait on their own handles alone.
HANDLE ThreadStopEvent();

// A helper thread of the run's thread (one range of a download): its waits
// end at the run's stop too. `event` is the run's thread's ThreadStopEvent().
void ShareThreadStopEvent(HANDLE event);

// The run's thread: whether a stop has been taken.
bool RunStopRequested();

// The run's thread: `program` is about to start, and stops asked for from now
// on are kept, not taken, until AllowStops. False, changing nothing, when a
// stop was taken first: the run must then end instead of starting it.
bool RefuseStops(KeepingProgram program);

// The run's thread: the run only cleans up from now on; stops asked for are
// neither taken nor kept (no run is left to stop). False when a stop was
// taken first.
bool EndStops();

// The run's thread: the program has ended, and stops are taken again. A stop
// kept meanwhile is taken now when `take_kept`, otherwise dropped (the
// program failed, and its failure ends the run).
void AllowStops(bool take_kept);

// The run's thread, from the child runner: `job` holds the child it has just
// started, and null once that child has ended. Recorded only while the run
// keeps stops (RefuseStops: the child is a program that changes the machine); false,
// recording nothing, otherwise.
bool SetUnstoppableChildJob(HANDLE job);

// Any thread, when the system is about to end the process (its console
// closed, the session ending): the child recorded above loses its job's
// kill-on-close, so that the process's end does not kill it midway; it
// finishes on its own, and a later run finds what it did. One started after
// this call is let go as it starts.
void LetUnstoppableChildOutliveTheProcess();

}  // namespace vlm
