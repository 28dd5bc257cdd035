// The bridge stand-in: installed as ssh-keygen.exe or python.exe, it has the
// host helper run the real host program with its arguments (drive paths mapped
// to host paths), input and working directory, then passes on both output
// streams and the exit code. Configuration: "<own path>.bridge" with lines
// "port=N" and "tool=ssh-keygen|python".
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "run_record.h"

namespace {

struct BridgeConfig {
  unsigned port = 0;
  std::string tool;
};

// The port, or 0 (reported as missing) unless the text is a whole number up to 65535.
unsigned ParsePort(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' && value <= 65535 ? static_cast<unsigned>(value) : 0;
}

BridgeConfig ReadConfig() {
  BridgeConfig config;
  std::ifstream file(std::filesystem::path(vlm::test::OwnPath() + L".bridge"));
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("port=", 0) == 0) config.port = ParsePort(line.substr(5));
    if (line.rfind("tool=", 0) == 0) config.tool = line.substr(5);
  }
  return config;
}

std::string ReadAllInput() {
  std::string data;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return data;
  const DWORD type = GetFileType(in);
  if (type != FILE_TYPE_PIPE && type != FILE_TYPE_DISK) return data;  // never wait on a console
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof(buffer), &got, nullptr) || got == 0) break;
    data.append(buffer, got);
  }
  return data;
}

void WriteAll(DWORD which, const std::string& bytes) {
  HANDLE out = GetStdHandle(which);
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(out, bytes.data() + offset, static_cast<DWORD>(bytes.size() - offset), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    offset += written;
  }
}

std::wstring CurrentDirectory() {
  wchar_t buffer[32768] = {};
  const DWORD n = GetCurrentDirectoryW(32768, buffer);
  return std::wstring(buffer, n < 32768 ? n : 0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vlm::test::AppendRunRecord(argc, argv);
  const BridgeConfig config = ReadConfig();
  if (config.port == 0 || config.tool.empty()) {
    WriteAll(STD_ERROR_HANDLE,
             "bridge: no port/tool in " + vlm::test::Utf8(vlm::test::OwnPath()) + ".bridge\n");
    return 250;
  }
  std::vector<std::wstring> arguments(argv + 1, argv + argc);
  const std::string input = ReadAllInput();
  const vlm::test::BridgeReply reply = vlm::test::CallBridgeHost(
      static_cast<std::uint16_t>(config.port), config.tool,
      vlm::test::MapToHostPath(CurrentDirectory()), vlm::test::MapArguments(arguments), input);
  if (!reply.ran) {
    WriteAll(STD_ERROR_HANDLE,
             "bridge: host helper unavailable or refused: " + reply.stderr_bytes + "\n");
    return 251;
  }
  WriteAll(STD_OUTPUT_HANDLE, reply.stdout_bytes);
  WriteAll(STD_ERROR_HANDLE, reply.stderr_bytes);
  return reply.exit_code;
}
