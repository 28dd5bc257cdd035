/*
 * Carries one command to a helper on the loopback address over TCP and brings back its exit code
 * and both output streams. A caller first turns drive paths into host paths with the mapping
 * functions, then passes the results to CallBridgeHost, which builds one length-prefixed request,
 * sends it whole and reads one reply. Integers travel low byte first in both directions. Nothing
 * is kept between calls except the looked-up Wine function pointer.
 */
#include "bridge_client.h"

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <cstring>

namespace vlm::test {
namespace {

using WineToUnix = char*(CDECL*)(LPCWSTR);

// The size test comes first so that the indexing stays in range. "C:\x" and "c:/x" match; "C:x"
// and "--out=C:\x" do not, so such arguments pass unmapped.
bool LooksLikeDrivePath(const std::wstring& text) {
  return text.size() >= 3 &&
         ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z')) &&
         text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
}

// Low byte first whatever the host order: 258 becomes 02 01 00 00.
void PutU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void PutU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool SendAll(SOCKET s, const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // send takes an int and may accept fewer bytes than offered, hence the 1 MiB cap and the loop.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - offset, 1 << 20));
    const int sent = send(s, bytes.data() + offset, chunk, 0);
    if (sent <= 0) return false;
    offset += static_cast<std::size_t>(sent);
  }
  return true;
}

bool RecvExact(SOCKET s, char* out, std::size_t size) {
  std::size_t offset = 0;
  while (offset < size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size - offset, 1 << 20));
    const int got = recv(s, out + offset, chunk, 0);
    // Zero means the peer closed the connection; ending before size bytes is a failure, not a
    // short result.
    if (got <= 0) return false;
    offset += static_cast<std::size_t>(got);
  }
  return true;
}

bool RecvU64(SOCKET s, std::uint64_t& value) {
  unsigned char raw[8];
  if (!RecvExact(s, reinterpret_cast<char*>(raw), 8)) return false;
  value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
  return true;
}

bool RecvBlob(SOCKET s, std::string& out) {
  std::uint64_t length = 0;
  // The length comes from the peer, so it is checked before the allocation; exactly 2 GiB still
  // passes.
  if (!RecvU64(s, length) || length > (1ull << 31)) return false;
  out.assign(static_cast<std::size_t>(length), '\0');
  return length == 0 || RecvExact(s, &out[0], out.size());
}

}  // namespace

std::string Utf8(const std::wstring& text) {
  // WideCharToMultiByte fails on a zero length, so empty text returns early. Otherwise the first
  // call measures and the second converts, with no terminator counted.
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                        nullptr);
  }
  return out;
}

std::string MapToHostPath(const std::wstring& path) {
  if (!LooksLikeDrivePath(path)) return Utf8(path);
  // Only Wine's kernel32 exports this function; elsewhere the pointer is null and the fallback
  // below decides.
  static const auto to_unix = reinterpret_cast<WineToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix != nullptr) {
    if (char* mapped = to_unix(path.c_str())) {
      std::string result(mapped);
      // Wine allocates the name on the process heap, so it must be copied and then released there.
      HeapFree(GetProcessHeap(), 0, mapped);
      return result;
    }
  }
  // Wine cannot map a path whose parents are missing: go through the
  // prefix's drive links, which is exact up to letter case.
  wchar_t prefix[4096] = {};
  const DWORD n = GetEnvironmentVariableW(L"WINEPREFIX", prefix, 4096);
  if (n == 0 || n >= 4096) return Utf8(path);
  std::wstring drive(1, static_cast<wchar_t>(towlower(path[0])));
  // Drive z is taken as the host's root: "Z:\tmp\a" becomes "/tmp/a".
  if (drive == L"z") {
    std::wstring rest = path.substr(2);
    for (wchar_t& c : rest)
      if (c == L'\\') c = L'/';
    return Utf8(rest);
  }
  // With prefix "/p", "C:\x" becomes "/p/dosdevices/c:/x".
  std::wstring mapped = std::wstring(prefix) + L"/dosdevices/" + drive + L":" + path.substr(2);
  for (wchar_t& c : mapped)
    if (c == L'\\') c = L'/';
  return Utf8(mapped);
}

std::vector<std::string> MapArguments(const std::vector<std::wstring>& arguments) {
  std::vector<std::string> mapped;
  mapped.reserve(arguments.size());
  for (const std::wstring& argument : arguments) {
    mapped.push_back(LooksLikeDrivePath(argument) ? MapToHostPath(argument) : Utf8(argument));
  }
  return mapped;
}

BridgeReply CallBridgeHost(std::uint16_t port, const std::string& tool, const std::string& cwd,
                           const std::vector<std::string>& arguments, const std::string& input) {
  BridgeReply reply;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return reply;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    WSACleanup();
    return reply;
  }
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "VLMB";
  // The count covers the tool and working directory, which precede the arguments.
  PutU32(request, static_cast<std::uint32_t>(arguments.size() + 2));
  for (const std::string* text : {&tool, &cwd}) {
    PutU32(request, static_cast<std::uint32_t>(text->size()));
    request += *text;
  }
  for (const std::string& argument : arguments) {
    PutU32(request, static_cast<std::uint32_t>(argument.size()));
    request += argument;
  }
  PutU64(request, input.size());
  request += input;

  if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      SendAll(s, request)) {
    unsigned char head[8];
    if (RecvExact(s, reinterpret_cast<char*>(head), 8) && RecvBlob(s, reply.stdout_bytes) &&
        RecvBlob(s, reply.stderr_bytes)) {
      std::uint32_t status = 0;
      std::int32_t code = 0;
      std::memcpy(&status, head, 4);
      std::memcpy(&code, head + 4, 4);
      // A refusal still fills stderr_bytes, which the bridge program prints as the reason.
      reply.ran = status == 0;
      reply.exit_code = code;
    }
  }
  closesocket(s);
  WSACleanup();
  return reply;
}

}  // namespace vlm::test
