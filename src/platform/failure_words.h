// How a failure is worded for the log: a Windows error with the system's own
// message, and the end of an outside program that did not succeed. Win32-free;
// the system's message is looked up by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/child_process.h"

namespace vlm {

// "Windows 错误 N：message", the message without its line ends and closing
// full stop; "Windows 错误 N" when the system has no message for the code.
std::wstring WindowsErrorWords(std::uint32_t code, std::wstring_view system_message);

// A time limit in seconds as a reader counts them: "120", "1.5", "0.25".
std::wstring SecondsWords(std::uint32_t milliseconds);

// How a child that did not succeed ended. A real exit is `exit_words`, the
// caller's own text for it. A time-out names the limit in seconds, followed
// by `output` (what the child wrote) when there is any. A failed start names
// the Windows error (run.start_error) with `system_message`.
std::wstring ChildFailureWords(const ChildProcessResult& run, std::wstring_view exit_words,
                               std::wstring_view output, std::wstring_view system_message);

}  // namespace vlm
