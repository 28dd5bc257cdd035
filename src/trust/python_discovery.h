// The choice of the Python interpreter that runs the release's scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace vlm {

// Runs `python` with `arguments` after the isolated-mode flags every Python
// child of the installer gets: -I (no user site folder, no PYTHON* variables,
// the script's folder not on the import path), -X utf8 and -B (no bytecode
// files). No input. `just_written`: the interpreter is a file the run has just
// written, so its start is retried while the file is held
// (RunWrittenProgram); otherwise RunChildProcess.
ChildProcessResult RunIsolatedPython(const std::wstring& python,
                                     const std::vector<std::wstring>& arguments,
                                     std::uint32_t time_limit_ms, std::uint32_t drain_time_ms,
                                     bool just_written = false);

// The base product's own runtime (`base_directory`\python\python.exe) first,
// then python.exe in each absolute PATH entry that is neither the Store's
// alias folder nor the current directory (in any letter case, with trailing
// separators or through a link). The first candidate that passes the isolated
// version probe (Python 3.9 or later) is returned exactly as formed; empty
// when none does. Starts at most one probe per candidate; no message.
// `base_just_installed`: the base product was installed by this run, so its
// runtime counts as a file the run has just written (platform/held_files.h).
std::wstring FindTrustedPython(const std::wstring& base_directory,
                               bool base_just_installed = false);
// The same; `unfinished` receives a (candidate, words) pair for each candidate
// whose probe did not start or timed out, and `held_start_lines` the log lines
// of the probe starts of the base product's just-installed runtime that were
// tried again while it was held (HeldStartLines).
std::wstring FindTrustedPython(const std::wstring& base_directory, bool base_just_installed,
                               std::vector<UnfinishedCheck>& unfinished,
                               std::vector<std::wstring>& held_start_lines);

}  // namespace vlm
