// The release tag in the installed-release pointer and the plain semantic
// version X.Y.Z. Win32-free, so it also builds on the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm {

inline constexpr std::size_t kReleasePointerMaxBytes = 64;
inline constexpr std::uint32_t kSemverComponentMax = 1000000;

// The pointer file's content: ASCII "vX.Y.Z" with an optional "." and a 6 to
// 16 character build suffix of [A-Za-z0-9_], and at most one line ending (CR LF
// or LF). On success `tag` is the line without its ending and `version` the
// X.Y.Z part; neither is written otherwise.
bool ParseReleasePointer(std::string_view content, std::string& tag, std::string& version);

// "X.Y.Z": 1 to 32 characters, three non-empty digit runs separated by single
// dots, each at most 1,000,000 (leading zeros allowed). Outputs are written only
// on success.
bool ParseSemver(std::string_view text, std::uint32_t& major, std::uint32_t& minor,
                 std::uint32_t& patch);

// The sign of a - b, comparing the three numbers in order; 0 when either text
// is not a version, so callers that must tell the two apart parse first.
int CompareSemver(std::string_view a, std::string_view b);

}  // namespace vlm
