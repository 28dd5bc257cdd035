/*
 * Splits a URL with WinHttpCrackUrl and accepts only https on the default port, without
 * credentials or fragment. IsAllowedHttpsUrl then checks the resulting host, lowercased, against
 * the host rule.
 */
#include <windows.h>
#include <winhttp.h>

#include <vector>

#include "net/https_url.h"
#include "platform/ascii_lower.h"

namespace vlm {
namespace {

// Buffer sizes handed to WinHttpCrackUrl, in UTF-16 units; a component that
// does not fit makes the split fail.
constexpr DWORD kHostUnits = 256;
constexpr DWORD kUserUnits = 64;
constexpr DWORD kPasswordUnits = 64;
constexpr DWORD kPathUnits = 8192;
constexpr DWORD kQueryUnits = 8192;

}  // namespace

// An empty host or path gives false after `parts` has been filled, so callers must go by the
// result, not by the contents.
bool CrackHttpsUrl(const std::wstring& url, HttpsUrlParts& parts) {
  if (url.empty() || url.size() > kMaxHttpsUrlUnits) return false;
  // A fragment never reaches the server; refusing it keeps what is checked
  // equal to what is requested.
  if (url.find(L'#') != std::wstring::npos) return false;

  std::vector<wchar_t> host(kHostUnits, L'\0');
  std::vector<wchar_t> user(kUserUnits, L'\0');
  std::vector<wchar_t> password(kPasswordUnits, L'\0');
  std::vector<wchar_t> path(kPathUnits, L'\0');
  std::vector<wchar_t> query(kQueryUnits, L'\0');

  // Each length goes in as the buffer's capacity and comes back as the component's length without
  // its terminator, which the checks and copies below rely on.
  URL_COMPONENTS components = {};
  components.dwStructSize = sizeof(components);
  components.lpszHostName = host.data();
  components.dwHostNameLength = kHostUnits;
  components.lpszUserName = user.data();
  components.dwUserNameLength = kUserUnits;
  components.lpszPassword = password.data();
  components.dwPasswordLength = kPasswordUnits;
  components.lpszUrlPath = path.data();
  components.dwUrlPathLength = kPathUnits;
  components.lpszExtraInfo = query.data();
  components.dwExtraInfoLength = kQueryUnits;

  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &components)) return false;
  if (components.nScheme != INTERNET_SCHEME_HTTPS) return false;
  // Text before an @ is a user name, not the host, so such a URL is refused whatever its host.
  if (components.dwUserNameLength != 0 || components.dwPasswordLength != 0) return false;
  // Port 443 passes whether written out or implied; 8443 does not.
  if (components.nPort != INTERNET_DEFAULT_HTTPS_PORT) return false;

  parts.host = AsciiLower(std::wstring(host.data(), components.dwHostNameLength));
  // The extra info keeps its question mark, so "/a" and "?b=1" join to "/a?b=1".
  parts.path = std::wstring(path.data(), components.dwUrlPathLength) +
               std::wstring(query.data(), components.dwExtraInfoLength);
  parts.port = components.nPort;
  return !parts.host.empty() && !parts.path.empty();
}

bool IsAllowedHttpsUrl(const std::wstring& url, bool allow_release_hosts) {
  HttpsUrlParts parts;
  if (!CrackHttpsUrl(url, parts)) return false;
  return IsTrustedHttpsHost(parts.host, allow_release_hosts);
}

}  // namespace vlm
