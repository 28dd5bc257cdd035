// Windows side of the test bridge: asks the host helper (bridge_host.py) to
// run a real host program. Test code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlm::test {

struct BridgeReply {
  bool ran = false;  // false: no helper, broken connection, or the helper refused
  int exit_code = 255;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// The host path of a Windows path ("C:\x" under Wine); the text unchanged when
// it does not look like a drive path or no mapping is possible.
std::string MapToHostPath(const std::wstring& path);

// Maps every argument that starts with a drive letter, a colon and a separator.
std::vector<std::string> MapArguments(const std::vector<std::wstring>& arguments);

std::string Utf8(const std::wstring& text);

BridgeReply CallBridgeHost(std::uint16_t port, const std::string& tool, const std::string& cwd,
                           const std::vector<std::string>& arguments, const std::string& input);

}  // namespace vlm::test
