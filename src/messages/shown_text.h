// How a text is shown in the log and the status line. Win32-free, so it also
// builds (and is fuzzed) on the host; the rule only looks at characters of
// the Basic Multilingual Plane, so the width of wchar_t does not matter.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Stands in for a control character that the window cannot show. U+FFFD is
// what the UTF-8 conversion already puts for bytes it cannot read, and unlike
// a "\x00" escape it cannot be mistaken for text of a Windows path.
inline constexpr wchar_t kShownControlStandIn = L'\uFFFD';

// The text made whole for the log field and the status line:
// - every C0 control except tab, CR and LF (U+0000 included, where the edit
//   and static controls would cut the text), every C1 control (U+0080 to
//   U+009F, NEL included), and the bidirectional marks, embeddings, overrides
//   and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069),
//   which would reorder what follows them ("exe.jpg" for "gpj.exe"), become
//   kShownControlStandIn;
// - trailing line breaks go; every other CR LF, bare CR, bare LF, U+2028 and
//   U+2029 becomes CR LF, so each shown text is one or more whole lines of
//   the log.
std::wstring ShowableText(std::wstring_view text);

}  // namespace vlm
