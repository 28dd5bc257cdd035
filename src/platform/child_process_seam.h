// The runner with its thread start and its job creation replaceable, so
// tests can provoke a pipe thread that cannot start and a job that cannot be
// made. Production code calls RunChildProcess.
#pragma once

#include <windows.h>

#include "platform/child_process.h"

namespace vlm {

// Starts a thread running entry(context); returns its handle or null.
using PipeThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE entry, void* context);
// Makes the child's job (kill on close); returns its handle or null.
using ChildJobMaker = HANDLE (*)();

// The thread start RunChildProcess uses (CreateThread).
HANDLE StartPipeThread(LPTHREAD_START_ROUTINE entry, void* context);
// The job RunChildProcess uses (CreateJobObjectW with kill-on-close).
HANDLE MakeChildJob();

struct ChildProcessSeam {
  PipeThreadStarter start_thread = StartPipeThread;
  ChildJobMaker make_job = MakeChildJob;
};

ChildProcessResult RunChildProcessWithSeam(const std::wstring& executable,
                                           const std::vector<std::wstring>& arguments,
                                           const std::optional<std::string>& input,
                                           std::uint32_t time_limit_ms, std::uint32_t drain_time_ms,
                                           const ChildProcessSeam& seam);

}  // namespace vlm
