// ExtractJsonString on any text and member name. Input: one byte giving the
// name's length (modulo 17), the name, then the JSON text. A real JSON parser
// (nlohmann/json) reads the text, and the text as the body of a string
// member, too: both readings must agree wherever JSON has one.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "json/json_text.h"

namespace {

using vlm::fuzz::Check;

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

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

// What the real parser reads of a document up to its first member's value:
// the first key, then that value if it is a string, or that it is something
// else, or the lexer's text when it gave up first. The parser's event
// interface, met by name (sax_parse is a template).
struct FirstMember {
  using Json = nlohmann::json;
  std::optional<std::string> first_key;
  std::optional<std::string> value;
  bool other_value = false;
  std::string error;

  bool key(Json::string_t& name) {
    if (!first_key) first_key = name;
    return true;
  }
  bool string(Json::string_t& text) {
    value = text;
    return false;  // nothing after the first value is asked for
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& failure) {
    // "... while parsing value - <lexer's text>; last read: '<the input>'":
    // the lexer's text starts after the first " - ", before any input.
    const std::string what = failure.what();
    const std::size_t dash = what.find(" - ");
    if (dash != std::string::npos) error = what.substr(dash + 3);
    return false;
  }
  bool start_object(std::size_t /*size*/) { return Other(); }
  bool null() { return Other(); }
  bool boolean(bool /*value*/) { return Other(); }
  bool number_integer(Json::number_integer_t /*value*/) { return Other(); }
  bool number_unsigned(Json::number_unsigned_t /*value*/) { return Other(); }
  bool number_float(Json::number_float_t /*value*/, const Json::string_t& /*text*/) {
    return Other();
  }
  bool binary(Json::binary_t& /*value*/) { return Other(); }
  bool start_array(std::size_t /*size*/) { return Other(); }
  bool end_object() { return true; }
  bool end_array() { return true; }

  // A value before the first key is the document's own object.
  bool Other() {
    if (!first_key) return true;
    other_value = true;
    return false;
  }
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the quoted name is the document's first member, ExtractJsonString
// and a real JSON parser must read the same: the same bytes where the
// parser reads a string, nothing where the value is no string or where the
// parser's lexer stops at a \u escape (a malformed one, or a surrogate
// without its partner). Where JSON has no reading for other reasons (a raw
// control byte, bytes that are not UTF-8, an unknown escape) ExtractJsonString
// is more lenient, and nothing is compared.
void CheckAgainstParser(std::string_view document, std::string_view name) {
  if (name.find_first_of("\"\\") != std::string_view::npos) return;
  std::size_t at = 0;
  while (at < document.size() && IsJsonSpace(document[at])) ++at;
  if (at >= document.size() || document[at] != '{') return;
  ++at;
  while (at < document.size() && IsJsonSpace(document[at])) ++at;
  if (document.substr(at, name.size() + 2) != "\"" + std::string(name) + "\"") return;

  FirstMember parsed;
  static_cast<void>(nlohmann::json::sax_parse(document, &parsed,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/false));
  if (!parsed.first_key) return;  // the name itself is no JSON text (not UTF-8, a control byte)
  Check(*parsed.first_key == name);
  std::string value;
  const bool found = vlm::ExtractJsonString(document, name, value);
  if (parsed.value) {
    Check(found);
    Check(value == *parsed.value);
  } else if (parsed.other_value ||
             StartsWith(parsed.error, "invalid string: '\\u' must be followed by 4 hex digits") ||
             StartsWith(parsed.error, "invalid string: surrogate ")) {
    Check(!found);
  }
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
  CheckAgainstParser(text, name);
  CheckAgainstParser(text, "version");
  // The text as the body of a string member: every escape of it compared.
  CheckAgainstParser("{\"k\":\"" + std::string(text), "k");
  return 0;
}
