/*
 * Finds a Python of version 3.9 or later by running candidates, not by reading their names or file
 * data. FindTrustedPython first gathers paths, the base product's own Python ahead of those from
 * PATH in PATH order, and starts none of them meanwhile. It then probes them in that order through
 * ProbePasses and RunIsolatedPython and returns the first that passes, or an empty path. Reports
 * on failed runs pile up in the caller's vectors along the way.
 */
#include "trust/python_discovery.h"

#include <windows.h>

#include <optional>
#include <vector>

#include "platform/ascii_lower.h"
#include "platform/child_process.h"
#include "platform/held_files.h"
#include "platform/path.h"
#include "platform/path_win32.h"
#include "state/product_layout.h"
#include "trust/file_status.h"
#include "trust/path_search.h"

namespace vlm {
namespace {

// Applies to each probe, so several hanging candidates add up their waits.
constexpr std::uint32_t kProbeTimeLimitMs = 15000;
constexpr std::uint32_t kProbeDrainTimeMs = 3000;

const std::vector<std::wstring>& ProbeArguments() {
  static const std::vector<std::wstring> arguments = {
      L"-c", L"import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)"};
  return arguments;
}

// The process environment's PATH; nullopt when the variable is absent.
std::optional<std::wstring> ReadPathVariable() {
  // A return of 0 is told apart by the last error alone, so an older error must not linger here.
  SetLastError(ERROR_SUCCESS);
  DWORD needed = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (needed == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  // The variable may grow between the two calls; retry until it fits.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<wchar_t> buffer(needed + 1, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt
                                                      : std::optional<std::wstring>(L"");
    }
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, terminator included. A PATH of 10 characters gives needed 11, a buffer of 12 and
    // length 10, which fits.
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    needed = length;
  }
  // Four misses count as an empty PATH, which leaves only the bundled candidate.
  return std::wstring();
}

// Empty when the current directory cannot be read.
std::wstring ReadCurrentDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> buffer(needed + 1, L'\0');
  const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (length == 0 || length >= buffer.size()) return std::wstring();
  return std::wstring(buffer.data(), length);
}

bool ProbePasses(const std::wstring& candidate, bool written_by_run,
                 std::vector<UnfinishedCheck>& unfinished,
                 std::vector<std::wstring>& held_start_lines) {
  const ChildProcessResult probe = RunIsolatedPython(candidate, ProbeArguments(), kProbeTimeLimitMs,
                                                     kProbeDrainTimeMs, written_by_run);
  // Collected whether or not the probe passes.
  for (std::wstring& line : HeldStartLines(candidate, probe)) {
    held_start_lines.push_back(std::move(line));
  }
  // A real exit other than 0 is an older Python, which needs no word; a
  // stopped run's own line says why it ended.
  if ((!probe.started || probe.timed_out) && !probe.stopped) {
    unfinished.push_back({candidate, ChildFailureText(probe, std::wstring())});
  }
  return probe.Succeeded();
}

}  // namespace

ChildProcessResult RunIsolatedPython(const std::wstring& python,
                                     const std::vector<std::wstring>& arguments,
                                     std::uint32_t time_limit_ms, std::uint32_t drain_time_ms,
                                     bool just_written) {
  // These must precede the caller's arguments, since Python hands whatever follows -c and its code
  // to that code. -I ignores the PYTHON* variables and the user's site folder and keeps the
  // current directory off the module path, so UTF-8 mode has to come from -X; -B writes no .pyc
  // files.
  std::vector<std::wstring> command = {L"-I", L"-X", L"utf8", L"-B"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  const auto run = just_written ? RunWrittenProgram : RunChildProcess;
  return run(python, command, std::nullopt, time_limit_ms, drain_time_ms);
}

std::wstring FindTrustedPython(const std::wstring& base_directory, bool base_just_installed) {
  std::vector<UnfinishedCheck> ignored;
  std::vector<std::wstring> ignored_lines;
  return FindTrustedPython(base_directory, base_just_installed, ignored, ignored_lines);
}

// Both vectors are only appended to, and may hold entries for earlier candidates even when a later
// one is returned.
std::wstring FindTrustedPython(const std::wstring& base_directory, bool base_just_installed,
                               std::vector<UnfinishedCheck>& unfinished,
                               std::vector<std::wstring>& held_start_lines) {
  std::vector<std::wstring> candidates;
  const std::wstring bundled = BaseProductLayoutAt(base_directory).python;
  // An empty base directory yields an empty path here, and the search goes on with PATH alone.
  if (!bundled.empty() && IsRegularFileFollowingLinks(bundled)) candidates.push_back(bundled);

  const std::optional<std::wstring> path_variable = ReadPathVariable();
  if (path_variable) {
    // The current directory as reported, and as resolved: a current directory
    // that is itself reached through a link must not slip through either.
    const std::wstring current = ReadCurrentDirectory();
    const std::wstring current_lower =
        AsciiLower(StripTrailingSeparators(DevicePathToDrivePath(current)));
    const std::wstring current_resolved_lower =
        current.empty() ? std::wstring() : AsciiLower(WeaklyCanonicalPath(current));

    for (const std::wstring& piece : SplitPathVariable(*path_variable)) {
      if (!IsAbsolutePathPiece(piece)) continue;
      if (NamesStoreAliasFolder(piece)) continue;
      if (!current.empty()) {
        // Both sides are in lower case, so a piece differing from the current directory only in
        // letter case is still skipped.
        const std::wstring resolved = AsciiLower(WeaklyCanonicalPath(piece));
        if (resolved == current_lower) continue;
        // Without the empty test, a piece that resolves to nothing would match a current directory
        // that did too.
        if (!current_resolved_lower.empty() && resolved == current_resolved_lower) continue;
      }
      const std::wstring candidate = piece + L"\\python.exe";
      // Duplicates stay: a folder listed twice in PATH is probed twice if its Python fails.
      if (IsRegularFileFollowingLinks(candidate)) candidates.push_back(candidate);
    }
  }

  for (const std::wstring& candidate : candidates) {
    // Only the bundled path can count as just written; Pythons found elsewhere on PATH start the
    // ordinary way.
    if (ProbePasses(candidate, base_just_installed && candidate == bundled, unfinished,
                    held_start_lines)) {
      return candidate;
    }
  }
  return std::wstring();
}

}  // namespace vlm
