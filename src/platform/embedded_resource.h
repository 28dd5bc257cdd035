// The extractor script the executable carries as a resource, handed out as
// bytes or written to a file. Fails by false; none throws, none logs.
#pragma once

#include <string>

namespace vlm {

inline constexpr int kExtractorResourceId = 101;  // RCDATA

// Copies the embedded extractor script (resource 101, RCDATA) into `out` when
// given, and writes it to `path` when `path` is not empty.
bool ExtractEmbeddedExtractor(const std::wstring& path, std::string* out = nullptr);

}  // namespace vlm
