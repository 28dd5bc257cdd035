// Turning a fuzzer's bytes into the inputs of the code under test. Test code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::fuzz {

// The bytes as UTF-16 code units, little-endian; an odd last byte is dropped.
// wchar_t is 32 bits on the host, so each unit is kept in 0..0xFFFF as on Windows.
inline std::wstring Utf16Units(const std::uint8_t* data, std::size_t size) {
  std::wstring units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

// Pieces of `text` between the separator units (empty pieces kept).
inline std::vector<std::wstring> SplitAt(std::wstring_view text, wchar_t separator) {
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.emplace_back(
        text.substr(start, end == std::wstring_view::npos ? text.npos : end - start));
    if (end == std::wstring_view::npos) return pieces;
    start = end + 1;
  }
}

inline bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A property that does not hold: the fuzzer records the input as a crash.
[[noreturn]] inline void Mismatch() { std::abort(); }

inline void Check(bool holds) {
  if (!holds) Mismatch();
}

}  // namespace vlm::fuzz
