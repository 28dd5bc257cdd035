// The runner with its thread start made replaceable, so tests can provoke a
// pipe thread that cannot start. Production code calls RunChildProcess.
#pragma once

#include <windows.h>

#include "platform/child_process.h"

namespace vlm {

// Starts a thread running entry(context); returns its handle or null.
using PipeThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE entry, void* context);

// The thread start RunChildProcess uses (CreateThread).
HANDLE StartPipeThread(LPTHREAD_START_ROUTINE entry, void* context);

ChildProcessResult RunChildProcessWithStarter(const std::wstring& executable,
                                              const std::vector<std::wstring>& arguments,
                                              const std::optional<std::string>& input,
                                              std::uint32_t time_limit_ms,
                                              std::uint32_t drain_time_ms,
                                              PipeThreadStarter start_thread);

}  // namespace vlm
