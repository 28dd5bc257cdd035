// ExtractJsonString on any text and member name. Input: one byte giving the
// name's length (modulo 17), the name, then the JSON text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "json/json_text.h"

namespace {

// Writes `value` as a JSON string body the reader gives back unchanged.
std::string Escaped(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void CheckMember(std::string_view text, std::string_view name) {
  using vlm::fuzz::Check;
  const std::string untouched = "\x01untouched";
  std::string value = untouched;
  if (!vlm::ExtractJsonString(text, name, value)) {
    Check(value == untouched);  // written only on success
    return;
  }
  Check(value.size() <= text.size());
  Check(text.find("\"" + std::string(name) + "\"") != std::string_view::npos);
  // The value, written back as the first member of a text, reads back as itself.
  const std::string again = "\"" + std::string(name) + "\" :\t\"" + Escaped(value) + "\"";
  std::string reread;
  Check(vlm::ExtractJsonString(again, name, reread));
  Check(reread == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t name_length = std::min<std::size_t>(data[0] % 17, size - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, name_length);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + name_length,
                              size - 1 - name_length);
  CheckMember(text, name);
  CheckMember(text, "version");
  return 0;
}
