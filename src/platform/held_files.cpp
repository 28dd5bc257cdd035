/*
 * Repeats operations on files while another process holds them, steering by the thread's last
 * error. RetryWhileHeld counts attempts and serves both the readability wait and the program
 * start; RetryRemovalWhileHeld works against a deadline instead. An operation passed in must leave
 * its own error in GetLastError when it returns false. One atomic switch, rule_enabled, cuts both
 * loops to a single attempt.
 */
#include "platform/held_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/handles.h"
#include "platform/held_files_seam.h"

namespace vlm {
namespace {

constexpr DWORD kWorkspaceLongestWaitMs = 1000;

std::atomic<bool> rule_enabled{true};

// The most permissive share mode, so only another holder's share mode decides.
bool OpenForReadingOnce(const std::wstring& path) {
  UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // A failed open leaves the owner empty, so nothing is closed and CreateFileW's error is still
  // there for the retry loop.
  return file.valid();
}

bool IsHeldFileError(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_ACCESS_DENIED;
}

}  // namespace

void SetHeldFileRuleEnabled(bool enabled) { rule_enabled = enabled; }

bool RetryWhileHeld(const std::function<bool()>& operation) {
  const int attempts = rule_enabled ? kHeldFileAttempts : 1;
  DWORD wait_ms = kHeldFileFirstWaitMs;
  for (int attempt = 1;; ++attempt) {
    if (operation()) return true;
    const DWORD error = GetLastError();
    if (attempt == attempts || !IsHeldFileError(error)) return false;
    Sleep(wait_ms);
    wait_ms *= 2;
    // An operation that fails without setting an error is then judged by the previous failure.
    SetLastError(error);
  }
}

void WaitUntilReadable(const std::wstring& path) {
  RetryWhileHeld([&path] { return OpenForReadingOnce(path); });
}

ChildProcessResult RunWrittenProgram(const std::wstring& executable,
                                     const std::vector<std::wstring>& arguments,
                                     const std::optional<std::string>& input,
                                     std::uint32_t time_limit_ms, std::uint32_t drain_time_ms) {
  ChildProcessResult run;
  RetryWhileHeld([&] {
    // The open comes first so that a held program costs a retry and not a start; if it never
    // opens, `run` keeps its defaults.
    if (!OpenForReadingOnce(executable)) return false;
    run = RunChildProcess(executable, arguments, input, time_limit_ms, drain_time_ms);
    // A failed start is tried again only when the file has been taken in the
    // meantime; the check leaves its error for the retry rule.
    return run.started || OpenForReadingOnce(executable);
  });
  return run;
}

bool RetryRemovalWhileHeld(const std::function<bool()>& removal) {
  if (!rule_enabled) return removal();
  const ULONGLONG deadline = GetTickCount64() + kWorkspaceRemovalBoundMs;
  DWORD wait_ms = kHeldFileFirstWaitMs;
  for (;;) {
    if (removal()) return true;
    const DWORD error = GetLastError();
    if (!IsHeldFileError(error) && error != ERROR_DIR_NOT_EMPTY) return false;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return false;
    // The last wait is cut to the time left: with 300 ms to go, a wait of 1000 becomes 300, and
    // one more attempt follows.
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait_ms, deadline - now)));
    wait_ms = std::min(wait_ms * 2, kWorkspaceLongestWaitMs);
  }
}

}  // namespace vlm
