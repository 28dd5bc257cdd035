// How a text is shown in the log and the status line. Win32-free, so it also
// builds (and is fuzzed) on the host; the rule looks at UTF-16 code units
// (a surrogate pair is judged as the character it encodes), and on the host a
// wchar_t above U+FFFF is a character of its own.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Stands in for a control character that the window cannot show. U+FFFD is
// what the UTF-8 conversion already puts for bytes it cannot read, and unlike
// a "\x00" escape it cannot be mistaken for text of a Windows path.
inline constexpr wchar_t kShownControlStandIn = L'\uFFFD';

// What every line of a text after its first starts with: such lines come from
// outside (a server's body, a program's output), and indented they cannot
// begin with one of the run's own prefixes ("✓ ", "! ", "× ", "==> ") and read
// as a line of the run.
inline constexpr wchar_t kShownContinuationIndent[] = L"  ";

// The text made whole for the log field and the status line:
// - every C0 control except tab, CR and LF (U+0000 included, where the edit
//   and static controls would cut the text), DEL and every C1 control (U+007F
//   to U+009F, NEL included), every character of general category Cf (the
//   bidirectional marks, embeddings, overrides and isolates, which would
//   reorder what follows them, "exe.jpg" for "gpj.exe"; the zero-width
//   characters and joiners, U+200D included; the soft hyphen, the word joiner
//   and the invisible operators, the byte order mark, the tag characters),
//   the variation selectors, the other code points that Unicode marks as
//   shown as nothing (the Hangul fillers, the combining grapheme joiner,
//   U+E0000 to U+E0FFF), as the table generated from the Unicode data at
//   build time lists them (make_hidden_table.py), and a surrogate that is not
//   half of a pair, become kShownControlStandIn; a pair becomes one when its
//   character is one of those, and otherwise passes whole;
// - trailing line breaks go; every other CR LF, bare CR, bare LF, U+2028 and
//   U+2029 becomes CR LF followed by kShownContinuationIndent, so each shown
//   text is one or more whole lines of the log, and only its first line can
//   read as a line of the run.
std::wstring ShowableText(std::wstring_view text);

}  // namespace vlm
