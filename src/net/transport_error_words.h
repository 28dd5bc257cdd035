// Transport failures in words: the error codes a user meets named in a few
// words after the code, so that an administrator need not look them up.
// Win32-free; the system's own message for other codes comes from the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm {

// A few words for the WinHTTP codes users meet (12002, 12007, 12029, 12030,
// 12152, 12175); empty for any other code.
std::string_view TransportErrorWords(std::uint32_t code);

// `lead` + " (err=" + the code in decimal + ")", then ": " and the code's
// words, or else the system's message (`system_message`, UTF-8, its line ends
// and closing full stop trimmed) when there is one.
std::string TransportErrorText(std::string_view lead, std::uint32_t code,
                               std::string_view system_message);

}  // namespace vlm
