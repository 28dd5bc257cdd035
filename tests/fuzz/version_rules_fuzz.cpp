// The release pointer and version grammars. Input: the pointer file's content;
// up to its first zero byte and after it, two texts for the version rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "state/version_rules.h"

namespace {

using vlm::fuzz::Check;

void CheckSemver(std::string_view text) {
  // The value 7 is a sentinel: a refused parse must leave all three outputs untouched, and the
  // refused text must still compare equal to itself.
  std::uint32_t major = 7, minor = 7, patch = 7;
  if (!vlm::ParseSemver(text, major, minor, patch)) {
    Check(major == 7 && minor == 7 && patch == 7);
    Check(vlm::CompareSemver(text, text) == 0);
    return;
  }
  Check(!text.empty() && text.size() <= 32);
  Check(major <= vlm::kSemverComponentMax && minor <= vlm::kSemverComponentMax &&
        patch <= vlm::kSemverComponentMax);
  // The same numbers written without leading zeros compare equal.
  const std::string plain =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  std::uint32_t a = 0, b = 0, c = 0;
  Check(vlm::ParseSemver(plain, a, b, c) && a == major && b == minor && c == patch);
  Check(vlm::CompareSemver(text, plain) == 0);
  // At the largest patch the successor would lie beyond the range a parsed component may have, so
  // the ordering check is skipped there.
  if (patch < vlm::kSemverComponentMax) {
    const std::string next =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch + 1);
    Check(vlm::CompareSemver(text, next) == -1 && vlm::CompareSemver(next, text) == 1);
  }
}

void CheckPointer(std::string_view content) {
  // Both strings start as a marker so that a refused pointer can be seen to have written neither
  // of them.
  std::string tag = "unset", version = "unset";
  if (!vlm::ParseReleasePointer(content, tag, version)) {
    Check(tag == "unset" && version == "unset");
    return;
  }
  Check(content.size() <= vlm::kReleasePointerMaxBytes);
  // The shortest tag is "v" and a five-character version: "v1.2.3" has six characters.
  Check(tag.size() >= 6 && tag[0] == 'v');
  Check(tag.find('\n') == std::string::npos && tag.find('\r') == std::string::npos);
  // The tag is the content without its one line ending.
  const std::string_view rest = content.substr(tag.size());
  Check(content.substr(0, tag.size()) == tag && (rest.empty() || rest == "\n" || rest == "\r\n"));
  Check(tag.compare(1, version.size(), version) == 0);
  std::uint32_t a = 0, b = 0, c = 0;
  Check(vlm::ParseSemver(version, a, b, c));
  // What follows "v" and the version. For "v1.2.3" that is 6 - 1 - 5 = 0; otherwise it starts with
  // a dot, which counts, so 6 to 16 characters may follow the dot.
  const std::size_t suffix = tag.size() - 1 - version.size();
  Check(suffix == 0 || (tag[1 + version.size()] == '.' && suffix >= 7 && suffix <= 17));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPointer(input);
  const std::size_t zero = input.find('\0');
  const std::string_view a = input.substr(0, zero);
  // Without a zero byte both texts are the whole input, and the symmetry check below then requires
  // the comparison to give 0.
  const std::string_view b = zero == std::string_view::npos ? a : input.substr(zero + 1);
  CheckSemver(a);
  CheckSemver(b);
  // Swapping the operands must negate the result, also when one or both texts do not parse.
  Check(vlm::CompareSemver(a, b) == -vlm::CompareSemver(b, a));
  return 0;
}
