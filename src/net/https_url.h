// URL model of the HTTPS transport: splitting, the host allowlist and redirect
// resolution. Nothing here opens a connection or reports a message; the
// downloader and the API client turn the results into their own error texts.
// This header is Win32-free; CrackHttpsUrl and IsAllowedHttpsUrl are built on
// WinHttpCrackUrl and exist only in the Windows build.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// A URL that passed CrackHttpsUrl: plain HTTPS on port 443, no user
// information, no fragment.
struct HttpsUrlParts {
  std::wstring host;  // lower-cased (AsciiLower), never empty
  std::wstring path;  // path followed by the query, exactly as written
  std::uint16_t port = 0;
};

// Longest URL accepted, in UTF-16 code units.
inline constexpr std::size_t kMaxHttpsUrlUnits = 8192;

// Splits `url` into `parts`. False for an empty or over-long URL, a "#"
// anywhere, a scheme other than https, user name or password, a port other
// than 443, a component too long for the splitter's buffers (the record is
// left untouched in those cases), or an empty host or path (the record has
// been written then).
bool CrackHttpsUrl(const std::wstring& url, HttpsUrlParts& parts);

// True when `url` passes CrackHttpsUrl and its host is the vendor API host, or
// one of the three release-hosting hosts when `allow_release_hosts` is true.
bool IsAllowedHttpsUrl(const std::wstring& url, bool allow_release_hosts);

// Win32-free part of the allowlist: `host` (already lower-cased) equals one of
// the trusted hosts as a whole string; no suffix matching, no trailing-dot
// removal.
bool IsTrustedHttpsHost(const std::wstring& host, bool allow_release_hosts);

// True when `path` (query included) begins with the pinned release-path
// prefix, compared case-sensitively.
bool HasPinnedReleasePath(const std::wstring& path);

// Turns a redirect's Location value into an absolute URL: "https://" and
// "http://" values unchanged, "//host/p" as "https://host/p", "/p" as
// "https://" + current_host + "/p". Every other form (empty, relative, a bare
// query, a scheme in capitals, another scheme) gives an empty string. The
// result is not checked here; the caller runs IsAllowedHttpsUrl on it.
std::wstring ResolveRedirectUrl(const std::wstring& current_host, const std::wstring& location);

}  // namespace vlm
