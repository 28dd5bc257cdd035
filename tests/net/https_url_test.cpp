// URL splitting and the allowlist on top of the platform's URL cracker.
#include <gtest/gtest.h>

#include "build_constants.h"
#include "net/https_url.h"

namespace vlm {
namespace {

const std::wstring kApi = kApiHost;
const std::wstring kMain = kReleaseMainHost;
// Begins with a slash, so it can be appended straight to a host.
const std::wstring kPinned = std::wstring(kReleasePathPrefix) + L"v1.7.20/a.exe";

std::wstring AsciiUpperForTest(std::wstring text) {
  for (wchar_t& unit : text) {
    // Shifts only a to z; dots and digits in a host stay as they are.
    if (unit >= L'a' && unit <= L'z') unit = static_cast<wchar_t>(unit - L'a' + L'A');
  }
  return text;
}

// Port 1 and the odd host cannot come from an accepted URL, which has port 443. A success must
// overwrite all three fields and a refusal must leave all three.
HttpsUrlParts Sentinel() { return HttpsUrlParts{L"untouched", L"/untouched", 1}; }

TEST(CrackHttpsUrl, AcceptsPlainHttpsOn443) {
  struct Case {
    std::wstring url;
    std::wstring host;
    std::wstring path;
  };
  // The host comes back in lower case, while the path keeps its case, its query, its %20 and its
  // "..", with nothing decoded or resolved. An explicit :443 leaves no trace in the host. A
  // trailing dot stays on the host, which is why the allowlist later refuses it.
  const Case cases[] = {
      {L"https://" + kApi + L"/api/download", kApi, L"/api/download"},
      {L"https://" + kApi + L":443/api/download", kApi, L"/api/download"},
      {L"https://GitHub.COM" + kPinned, L"github.com", kPinned},
      {L"https://" + kMain + L"/a.exe?x=1", kMain, L"/a.exe?x=1"},
      {L"https://" + kMain + L"/a%20b/../c?q=%41&r", kMain, L"/a%20b/../c?q=%41&r"},
      {L"https://" + kMain + L"./a.exe", kMain + L".", L"/a.exe"},
  };
  for (const Case& c : cases) {
    HttpsUrlParts parts = Sentinel();
    EXPECT_TRUE(CrackHttpsUrl(c.url, parts)) << c.url.size();
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.port, 443);
  }
}

TEST(CrackHttpsUrl, RefusesAndLeavesTheRecordUntouched) {
  const std::wstring base = L"https://" + kApi;
  // A # is refused wherever it stands, even with nothing after it. The filler case adds a slash
  // and kMaxHttpsUrlUnits - base.size() letters to base, which makes exactly one unit too many;
  // the long host has 300 + 4 = 304 characters.
  const std::wstring cases[] = {
      L"",
      L"http://" + kApi + L"/api/download",
      L"ftp://" + kApi + L"/api/download",
      base + L":8443/api/download",
      base + L":80/api/download",
      L"https://user:secret@" + kApi + L"/api/download",
      L"https://user@" + kApi + L"/api/download",
      L"https://:secret@" + kApi + L"/api/download",
      base + L"/api/download#",
      base + L"/api/download#frag",
      base + L"/api/download?x=1#frag",
      base + L"#/api/download",
      L"#" + base + L"/api/download",
      base + L"/" + std::wstring(kMaxHttpsUrlUnits - base.size(), L'a'),  // 8193 units
      L"https://" + std::wstring(300, L'h') + L".com/x",                  // host over 255
      L"not a url",
  };
  for (const std::wstring& url : cases) {
    // A fresh record for each URL, so that a stray write is blamed on the case that made it.
    HttpsUrlParts parts = Sentinel();
    EXPECT_FALSE(CrackHttpsUrl(url, parts)) << "length " << url.size();
    EXPECT_EQ(parts.host, L"untouched");
    EXPECT_EQ(parts.path, L"/untouched");
    EXPECT_EQ(parts.port, 1);
  }
}

TEST(CrackHttpsUrl, LengthLimitIsInclusive) {
  // Here base already includes the slash, so the same filler length ends exactly on the limit.
  const std::wstring base = L"https://" + kApi + L"/";
  const std::wstring url = base + std::wstring(kMaxHttpsUrlUnits - base.size(), L'a');
  ASSERT_EQ(url.size(), 8192u);
  HttpsUrlParts parts;
  EXPECT_TRUE(CrackHttpsUrl(url, parts));
  // The slash that ends base belongs to the path, hence the + 1.
  EXPECT_EQ(parts.path.size(), url.size() - base.size() + 1);
}

TEST(CrackHttpsUrl, EmptyPathIsRefused) {
  HttpsUrlParts parts = Sentinel();
  // Without a slash after the host the URL is refused; no "/" is filled in for it.
  EXPECT_FALSE(CrackHttpsUrl(L"https://" + kApi, parts));
  EXPECT_FALSE(CrackHttpsUrl(L"https://" + kApi + L":443", parts));
}

TEST(IsAllowedHttpsUrl, HostTableWithAndWithoutReleaseHosts) {
  struct Case {
    std::wstring url;
    bool without_release_hosts;
    bool with_release_hosts;
  };
  const std::wstring asset1 = kReleaseAssetHost1;
  const std::wstring asset2 = kReleaseAssetHost2;
  // Scheme, port, credentials and fragment rule a URL out even on a listed host. The upper-case
  // row passes because the host is lowered before it is compared. Under the main release host
  // every path is accepted here, so a caller that needs the release path must also call
  // HasPinnedReleasePath.
  const Case cases[] = {
      {L"https://" + kApi + L"/api/download", true, true},
      {L"https://" + AsciiUpperForTest(kApi) + L"/api/download", true, true},
      {L"http://" + kApi + L"/api/download", false, false},
      {L"https://" + kApi + L":8443/api/download", false, false},
      {L"https://user:pw@" + kApi + L"/api/download", false, false},
      {L"https://downloads.example.net/api/download", false, false},
      {L"https://" + kMain + kPinned, false, true},
      {L"https://" + kMain + L"/elsewhere/a.exe", false, true},  // the pin is the downloader's
      {L"https://" + asset1 + L"/x/a.exe", false, true},
      {L"https://" + asset2 + L"/x/a.exe?sig=1", false, true},
      {L"https://" + kMain + L"." + kPinned, false, false},
      {L"https://www." + kMain + kPinned, false, false},
      {L"https://" + kMain + L".example.net" + kPinned, false, false},
      {L"https://" + kMain + kPinned + L"#x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAllowedHttpsUrl(c.url, false), c.without_release_hosts) << c.url.size();
    EXPECT_EQ(IsAllowedHttpsUrl(c.url, true), c.with_release_hosts) << c.url.size();
  }
}

// ResolveRedirectUrl only builds a URL and does not judge it, so its result has to go through the
// allowlist before use.
TEST(IsAllowedHttpsUrl, RedirectResultsAreCheckedAgain) {
  const std::wstring asset = kReleaseAssetHost1;
  EXPECT_TRUE(IsAllowedHttpsUrl(
      ResolveRedirectUrl(kMain, L"/quillmoss/velmora/releases/download/v1.7.19/b.exe"), true));
  EXPECT_TRUE(IsAllowedHttpsUrl(ResolveRedirectUrl(kMain, L"//" + asset + L"/a/b.exe"), true));
  // The host is on the list, but the resolver kept the http scheme, and that is what fails.
  EXPECT_FALSE(
      IsAllowedHttpsUrl(ResolveRedirectUrl(kMain, L"http://" + kMain + L"/insecure.exe"), true));
  EXPECT_FALSE(
      IsAllowedHttpsUrl(ResolveRedirectUrl(kMain, L"https://downloads.example.net/a"), true));
  // Again a listed host, refused for its port.
  EXPECT_FALSE(
      IsAllowedHttpsUrl(ResolveRedirectUrl(kMain, L"https://" + asset + L":8443/a"), true));
  // A relative location resolves to an empty string, which the check refuses like any other
  // malformed URL, so callers need no separate test for it.
  EXPECT_FALSE(IsAllowedHttpsUrl(ResolveRedirectUrl(kMain, L"b.exe"), true));
}

}  // namespace
}  // namespace vlm
