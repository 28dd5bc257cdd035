/*
 * Judges hosts and paths by exact string comparison and builds absolute redirect targets by prefix
 * alone, without parsing them.
 */
#include "net/https_url.h"

#include "build_constants.h"

namespace vlm {
namespace {

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  // A text shorter than the prefix, even an empty one, compares unequal instead of throwing.
  return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

}  // namespace

bool IsTrustedHttpsHost(const std::wstring& host, bool allow_release_hosts) {
  if (host == kApiHost) return true;
  if (!allow_release_hosts) return false;
  return host == kReleaseMainHost || host == kReleaseAssetHost1 || host == kReleaseAssetHost2;
}

bool HasPinnedReleasePath(const std::wstring& path) { return StartsWith(path, kReleasePathPrefix); }

std::wstring ResolveRedirectUrl(const std::wstring& current_host, const std::wstring& location) {
  if (StartsWith(location, L"https://") || StartsWith(location, L"http://")) return location;
  // Tested before the single slash, which would also match and turn "//host/p" into a path on the
  // current host.
  if (StartsWith(location, L"//")) return L"https:" + location;
  if (StartsWith(location, L"/")) return L"https://" + current_host + location;
  return std::wstring();
}

}  // namespace vlm
