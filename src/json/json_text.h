// Reading string members straight out of JSON text; no tree is built.
// Win32-free, so it also builds on the host.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// Finds the first occurrence of "name" (quoted, byte-exact) anywhere in the
// text; it must be followed by a colon and a string value, whose unescaped
// bytes go into `value`. \" \/ \\ \b \f \n \r \t are unescaped, \uXXXX (a
// surrogate pair as one character) gives its character in UTF-8, the way any
// JSON encoder may write a non-ASCII text; any other escaped byte stands for
// itself. A \u escape without four hex digits, or a surrogate without its
// partner, is no text at all: the member is not found. `value` is written
// only when the result is true. The callers bound the text's size.
bool ExtractJsonString(std::string_view text, std::string_view name, std::string& value);

}  // namespace vlm
