// The stop signal of an install run: one manual-reset event that the run owns
// and that a stop sets once and nothing resets. The run's own waits (a request
// being sent or its answer awaited, a check program of the run's) wait on it
// beside their own handles and give up at once when it is set; between steps
// the run looks at it. Nothing polls it and no timer serves it.
//
// A stop is accepted only while the run may stop: never while a program that
// changes the machine runs (the base product's setup program, the core
// installer), which the run announces with RefuseStops first. Acceptance and
// refusal are decided under one lock, so a stop is either taken before such a
// program starts or refused while it runs, never taken inside it.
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

// Any thread (the window's close prompt, a console's Ctrl+C): stops the live
// run. True when the stop is accepted: the run gives up what it waits for,
// removes its workspace and ends as stopped, within about a second. False
// when no run is live, or the run refuses stops (RefuseStops) at this moment.
bool RequestRunStop();

// Any thread: whether RequestRunStop would be accepted now (a live run that
// does not refuse stops). The answer may be out of date at once; only
// RequestRunStop decides.
bool RunStopAllowed();

// The stop event of the run the calling thread works for; null on any other
// thread (the window, a diagnostics export, the self-test), whose waits then
// wait on their own handles alone.
HANDLE ThreadStopEvent();

// The run's thread: whether a stop has been accepted.
bool RunStopRequested();

// The run's thread: stops are refused from now on, until AllowStops. False,
// changing nothing, when a stop was accepted first: the run must then end
// instead of starting what it was about to start.
bool RefuseStops();

// The run's thread: stops are accepted again.
void AllowStops();

// The run's thread, from the child runner: `job` holds the child it has just
// started, and null once that child has ended. Recorded only while the run
// refuses stops (the child is a program that changes the machine); false,
// recording nothing, otherwise.
bool SetUnstoppableChildJob(HANDLE job);

// Any thread, when the system is about to end the process (its console
// closed, the session ending): the child recorded above loses its job's
// kill-on-close, so that the process's end does not kill it midway; it
// finishes on its own, and a later run finds what it did. One started after
// this call is let go as it starts.
void LetUnstoppableChildOutliveTheProcess();

}  // namespace vlm
