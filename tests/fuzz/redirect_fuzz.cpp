// Redirect resolution with the host allowlist and the release-path pin.
// Input: UTF-16 units; the current host, a zero unit, the Location value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "build_constants.h"
#include "fuzz_input.h"
#include "net/https_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vlm::fuzz::Check;
  using vlm::fuzz::StartsWith;
  const std::wstring units = vlm::fuzz::Utf16Units(data, size);
  const std::size_t zero = units.find(L'\0');
  const std::wstring host = units.substr(0, zero);
  const std::wstring location =
      zero == std::wstring::npos ? std::wstring() : units.substr(zero + 1);

  const std::wstring resolved = vlm::ResolveRedirectUrl(host, location);
  if (StartsWith(location, L"https://") || StartsWith(location, L"http://")) {
    Check(resolved == location);
  } else if (StartsWith(location, L"//")) {
    Check(resolved == L"https:" + location);
  } else if (StartsWith(location, L"/")) {
    Check(resolved == L"https://" + host + location);
  } else {
    Check(resolved.empty());
  }
  Check(resolved.empty() || StartsWith(resolved, L"https://") || StartsWith(resolved, L"http://"));

  // Whole-string host matches only; the release hosts only when allowed.
  const bool api = vlm::IsTrustedHttpsHost(host, false);
  const bool release = vlm::IsTrustedHttpsHost(host, true);
  Check(api == (host == vlm::kApiHost));
  Check(release == (api || host == vlm::kReleaseMainHost || host == vlm::kReleaseAssetHost1 ||
                    host == vlm::kReleaseAssetHost2));
  Check(vlm::HasPinnedReleasePath(location) == StartsWith(location, vlm::kReleasePathPrefix));
  return 0;
}
