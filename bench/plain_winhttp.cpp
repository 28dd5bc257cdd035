/*
 * Makes HTTPS requests with blocking WinHTTP calls on the calling thread. Fetch does a single
 * exchange: it splits the URL, opens session, connection and request, and reads the status and
 * Location before it streams the body to a file or a string. It leaves redirects unfollowed, so
 * each one comes back to Download as a status and a location. Download repeats Fetch on that
 * location until a 200 arrives or it gives up.
 */
#include "plain_winhttp.h"

#include <algorithm>
#include <vector>

#include "build_constants.h"
#include "net/winhttp_handle.h"
#include "platform/handles.h"

namespace bench {

Fetched Fetch(const std::wstring& url, const wchar_t* verb, const std::string& request_body,
              const std::wstring& out_file) {
  Fetched result;
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  // A host or path too long for its buffer makes this fail, and the caller sees `ok` false with
  // status 0.
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return result;
  const std::wstring agent = std::wstring(L"Velmora-Veridod-Installer/") + vlm::kProductVersion;
  const vlm::UniqueWinHttpHandle session(
      WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return result;
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x2000;  // and TLS 1.3
  // A system that does not know the TLS 1.3 flag refuses the whole value, so TLS 1.2 is then set
  // alone.
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof(protocols))) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
  }
  const vlm::UniqueWinHttpHandle connection(WinHttpConnect(session.get(), host, parts.nPort, 0));
  if (!connection) return result;
  const vlm::UniqueWinHttpHandle request(
      WinHttpOpenRequest(connection.get(), verb, path, nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  const bool post = !request_body.empty();
  if (!request ||
      !WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)) ||
      !WinHttpSendRequest(
          request.get(),
          post ? L"Content-Type: application/json\r\n" : WINHTTP_NO_ADDITIONAL_HEADERS,
          post ? static_cast<DWORD>(-1L) : 0,
          post ? const_cast<char*>(request_body.data()) : WINHTTP_NO_REQUEST_DATA,
          static_cast<DWORD>(request_body.size()), static_cast<DWORD>(request_body.size()), 0) ||
      !WinHttpReceiveResponse(request.get(), nullptr)) {
    return result;
  }
  DWORD size = sizeof(result.status);
  WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &result.status, &size, WINHTTP_NO_HEADER_INDEX);
  wchar_t location[4096] = {};
  // The size is both input and output, so it is set again for each query.
  size = sizeof(location);
  if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                          location, &size, WINHTTP_NO_HEADER_INDEX)) {
    result.location = location;
  }
  vlm::UniqueFileHandle file;
  if (!out_file.empty()) {
    file.reset(CreateFileW(out_file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return result;
  }
  std::vector<char> piece(65536);
  DWORD available = 0;
  // Says only that the body was read: a 404 with a complete body also ends with `ok` true, so
  // callers check the status too.
  result.ok = true;
  // Zero bytes available marks the end. With 100000 available, the buffer takes 65536 first and
  // the rest in later turns.
  while (WinHttpQueryDataAvailable(request.get(), &available) && available > 0) {
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), piece.data(),
                         std::min<DWORD>(available, static_cast<DWORD>(piece.size())), &got) ||
        got == 0) {
      result.ok = false;
      break;
    }
    result.bytes += got;
    DWORD written = 0;
    if (file) {
      WriteFile(file.get(), piece.data(), got, &written, nullptr);
    } else {
      result.body.append(piece.data(), got);
    }
  }
  return result;
}

bool Download(std::wstring url, const std::wstring& out_file) {
  // Six requests, so at most five redirects are followed.
  for (int hop = 0; hop < 6; ++hop) {
    // Each hop creates the file anew, so the body of a redirect does not stay in front of the
    // final one.
    const Fetched fetched = Fetch(url, L"GET", std::string(), out_file);
    if (fetched.ok && fetched.status == 200) return true;
    if (fetched.status < 300 || fetched.status >= 400 || fetched.location.empty()) return false;
    url = fetched.location;
  }
  return false;
}

}  // namespace bench
