#include "platform/held_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "platform/failure_words.h"
#include "platform/handles.h"
#include "platform/held_files_seam.h"
#include "platform/system_facts.h"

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

bool IsHeldStartError(DWORD error) {
  return IsHeldFileError(error) || error == ERROR_INTERNAL_ERROR;
}

// The bounded retry of the rule, for the errors `held` accepts; `retried`
// receives the error of each attempt that is tried again.
bool RetryWhile(const std::function<bool()>& operation, const std::function<bool(DWORD)>& held,
                std::vector<std::uint32_t>* retried) {
  const int attempts = rule_enabled ? kHeldFileAttempts : 1;
  DWORD wait_ms = kHeldFileFirstWaitMs;
  for (int attempt = 1;; ++attempt) {
    if (operation()) return true;
    const DWORD error = GetLastError();
    if (attempt == attempts || !held(error)) return false;
    if (retried != nullptr) retried->push_back(error);
    Sleep(wait_ms);
    wait_ms *= 2;
    SetLastError(error);
  }
}

}  // namespace

void SetHeldFileRuleEnabled(bool enabled) { rule_enabled = enabled; }

bool RetryWhileHeld(const std::function<bool()>& operation) {
  return RetryWhile(operation, IsHeldFileError, nullptr);
}

void WaitUntilReadable(const std::wstring& path) {
  RetryWhileHeld([&path] { return OpenForReadingOnce(path); });
}

ChildProcessResult RunWrittenProgram(const std::wstring& executable,
                                     const std::vector<std::wstring>& arguments,
                                     const std::optional<std::string>& input,
                                     std::uint32_t time_limit_ms, std::uint32_t drain_time_ms) {
  ChildProcessResult run;
  std::vector<std::uint32_t> retried;
  bool held = false;
  RetryWhile(
      [&] {
        run = RunChildProcess(executable, arguments, input, time_limit_ms, drain_time_ms);
        if (run.started || run.stopped) return true;
        // Another failure counts as a hold only while the file cannot be read.
        held = IsHeldStartError(run.start_error) ||
               (!OpenForReadingOnce(executable) && IsHeldFileError(GetLastError()));
        SetLastError(run.start_error);
        return false;
      },
      [&held](DWORD) { return held; }, &retried);
  run.held_start_errors = std::move(retried);
  return run;
}

std::vector<std::wstring> HeldStartLines(const std::wstring& program,
                                         const ChildProcessResult& run) {
  std::vector<std::wstring> lines;
  for (std::size_t i = 0; i < run.held_start_errors.size(); ++i) {
    const std::uint32_t error = run.held_start_errors[i];
    lines.push_back(L"! 刚写入的程序暂时无法启动（可能正被安全软件扫描）：" + program + L"（" +
                    WindowsErrorWords(error, SystemErrorMessage(error)) + L"），第 " +
                    std::to_wstring(i + 1) + L" 次重试。");
  }
  return lines;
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
