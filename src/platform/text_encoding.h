// Text between the encodings the installer meets: UTF-8 in files, child
// output and JSON, UTF-16 in every Windows call. Neither function fails: an
// empty input, or one too long for the system's converter, gives an empty result.
#pragma once

#include <string>
#include <string_view>

namespace vlm {

// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view bytes);
std::string WideToUtf8(std::wstring_view text);

}  // namespace vlm
