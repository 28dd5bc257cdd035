// The one rule for files the run has just written. Another process may open
// such a file the moment it is closed and hold it for a while: a real-time
// anti-malware scanner does, with a share mode that refuses writing and
// deleting, and in the strictest case reading too. Operations of the run on
// its own files therefore try again for a bounded time while the file is
// held; files the run did not write are opened once, as anywhere else.
//
// Bound of one operation: 7 attempts, after waits of 50, 100, 200, 400, 800
// and 1600 ms (3.15 s of waiting in all). Bound of a workspace removal: 10 s.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace vlm {

inline constexpr std::uint32_t kHeldFileFirstWaitMs = 50;  // doubles after every attempt
inline constexpr int kHeldFileAttempts = 7;
inline constexpr std::uint32_t kWorkspaceRemovalBoundMs = 10000;

// Runs `operation`, a call on a file the run has just written that reports
// failure by false and the thread's last error, again within the bound while
// it fails as an operation on a file held by another process does
// (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION, ERROR_ACCESS_DENIED). Any
// other failure ends it at once; the last error is that of the last attempt.
bool RetryWhileHeld(const std::function<bool()>& operation);

// Before a file the run has just written is handed to a child program: waits,
// within the bound, until the file can be opened for reading. A child given a
// file that is still held afterwards fails in its own way.
void WaitUntilReadable(const std::wstring& path);

// RunChildProcess for a program the run has just written (copied, downloaded
// or installed by its own child): a start that fails as the start of a held
// file does (the errors above, or ERROR_INTERNAL_ERROR, which a fresh
// executable held by a scanner gave on Windows), or that fails while the file
// cannot be read, is tried again within the bound; `held_start_errors` lists
// each such failure. A program that never started has the result of its last
// failed start (`started` false, exit code 1).
ChildProcessResult RunWrittenProgram(const std::wstring& executable,
                                     const std::vector<std::wstring>& arguments,
                                     const std::optional<std::string>& input,
                                     std::uint32_t time_limit_ms, std::uint32_t drain_time_ms);

// The log lines of the starts of `program` that RunWrittenProgram tried again
// ("! " lines naming the program, the Windows error and the retry's number);
// none when it started at once.
std::vector<std::wstring> HeldStartLines(const std::wstring& program,
                                         const ChildProcessResult& run);

// Runs `removal`, a removal of a tree the run has written that reports
// failure by false and the thread's last error, again for up to
// kWorkspaceRemovalBoundMs while it fails as a removal of held entries does
// (the errors above, or ERROR_DIR_NOT_EMPTY from a directory whose last
// entries are deleted but still held open). True once it succeeds.
bool RetryRemovalWhileHeld(const std::function<bool()>& removal);

}  // namespace vlm
