// Starting outside programs: hidden, by full path, inside a kill-on-close job,
// with separate capped output streams and a time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

inline constexpr std::size_t kChildOutputCap = 2097152;  // bytes kept per stream (plus one read)

struct ChildProcessResult {
  bool started = false;
  std::uint32_t start_error = 0;  // the Windows error that kept it from starting (not started)
  bool timed_out = false;
  std::uint32_t time_limit_ms = 0;  // the limit it was given
  bool stopped = false;             // the run was stopped: the child was killed, or never started
  std::uint32_t exit_code = 1;      // read from the system only when the child ended in time
  std::string stdout_bytes;
  std::string stderr_bytes;
  // RunWrittenProgram: the error of each start that failed while the file was
  // held and was tried again, in order.
  std::vector<std::uint32_t> held_start_errors;

  // Ran to its end within the time limit and exited with 0.
  bool Succeeded() const { return started && !timed_out && exit_code == 0; }
};

// Runs `executable` (a full path; no search path is consulted) with each of
// `arguments` quoted by QuoteWindowsArgument. An executable or argument that
// holds a NUL character starts nothing (`started` false, `start_error`
// ERROR_INVALID_PARAMETER); any other failed start keeps the system's error.
// `input`, when present and not empty, is written to the child's standard
// input, which is then closed. The child inherits its three pipe ends and no other handle.
// Returns after the child has ended or been killed, anything it started is
// gone or dies with the job, and the three pipe threads have been joined.
// On the thread of an install run the run's stop signal (run_stop.h) ends the
// wait like the time limit, without the drain: the job is killed at once, and
// a stopped run starts no child at all.
ChildProcessResult RunChildProcess(const std::wstring& executable,
                                   const std::vector<std::wstring>& arguments,
                                   const std::optional<std::string>& input,
                                   std::uint32_t time_limit_ms, std::uint32_t drain_time_ms);

// The one wording of a child that did not succeed (ChildFailureWords), with
// its output converted from UTF-8 and the system's message for its start
// error: `exit_words` for a real exit, else the time-out or the failed start.
std::wstring ChildFailureText(const ChildProcessResult& run, std::wstring_view exit_words);

// A candidate program whose check could not be completed, and why
// (ChildFailureText); collected by the tool searches for the run to log.
struct UnfinishedCheck {
  std::wstring program;
  std::wstring words;
};

}  // namespace vlm
