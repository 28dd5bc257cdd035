// The offline kit's description file. Input: the file's text. Whatever reads
// as a description is written back by KitDescriptionText to a text that reads
// as the same description; nothing else is ever half read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "install/offline_kit_rules.h"

namespace {

using vlm::fuzz::Check;

bool Same(const vlm::KitDescription& a, const vlm::KitDescription& b) {
  if (a.release_version != b.release_version || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    if (a.files[i].name != b.files[i].name || a.files[i].size != b.files[i].size ||
        a.files[i].sha256 != b.files[i].sha256) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vlm::KitDescription read;
  read.release_version = "unset";
  if (!vlm::ParseKitDescription(input, read)) {
    Check(read.release_version == "unset" && read.files.empty());
    return 0;
  }
  for (const vlm::KitFileRecord& file : read.files) {
    Check(file.sha256.size() == 64);
    Check(vlm::FindKitFileRecord(read, file.name) == &file);  // each name once
  }
  const std::string written = vlm::KitDescriptionText(read);
  vlm::KitDescription again;
  Check(vlm::ParseKitDescription(written, again) && Same(read, again));
  Check(vlm::KitDescriptionText(again) == written);
  return 0;
}
