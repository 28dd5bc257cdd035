// The process's standard output or error as the console modes write to it:
// a console gets UTF-16 (WriteConsoleW), a pipe or a file UTF-8. A program
// started from an interactive console has no standard handles of its own (a
// GUI program that attached to its parent's console); it writes to the
// console itself (CONOUT$). The self-test and the unattended run share it.
#pragma once

#include <windows.h>

#include <string_view>

#include "platform/handles.h"

namespace vlm {

struct ConsoleOutput {
  HANDLE handle = nullptr;  // null when there is nowhere to write
  bool console = false;
  UniqueFileHandle owned;  // CONOUT$, when the console came without a standard handle
};

// `handle` as the process has it (GetStdHandle's answer); a null or invalid
// one falls back to the attached console, if any.
void OpenConsoleOutput(HANDLE handle, ConsoleOutput& output);

// Writes `text` as it is, line ends included, in one call. Failures are not
// reported: there is nowhere else to say it.
void WriteConsoleText(const ConsoleOutput& output, std::wstring_view text);

// The same into a file or pipe that is known to be no console: UTF-8.
void WriteUtf8Text(HANDLE file, std::wstring_view text);

}  // namespace vlm
