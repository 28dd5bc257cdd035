// Win32-free URL rules: case mapping, host allowlist, release-path pin and
// redirect resolution. Built for Windows and for the host.
#include <gtest/gtest.h>

#include "build_constants.h"
#include "net/https_url.h"
#include "platform/ascii_lower.h"

namespace vlm {
namespace {

// Gives the wide constants a string operand for +, as two pointers or arrays cannot be added.
std::wstring Str(const wchar_t* text) { return std::wstring(text); }

TEST(AsciiLower, FoldsOnlyTheAsciiCapitals) {
  EXPECT_EQ(AsciiLower(L"GitHub.COM"), L"github.com");
  // @ and [ are the neighbours of A to Z, ` and { those of a to z. A range that is off by one
  // would turn @ into ` or [ into {.
  EXPECT_EQ(AsciiLower(L"AZaz09@[`{"), L"azaz09@[`{");
  // Non-ASCII capitals (A with diaeresis, dotted I, fullwidth A) stay as they are.
  EXPECT_EQ(AsciiLower(L"\u00C4\u0130\uFF21Z"), L"\u00C4\u0130\uFF21z");
  EXPECT_EQ(AsciiLower(L""), L"");
}

TEST(TrustedHosts, VendorHostAlwaysReleaseHostsOnlyWhenAllowed) {
  struct Case {
    std::wstring host;
    bool without_release_hosts;
    bool with_release_hosts;
  };
  // Only whole-string equality passes. The near misses add a dot, a label, a letter or a suffix,
  // or drop the first letter, and stay refused even with the release hosts allowed.
  const Case cases[] = {
      {kApiHost, true, true},
      {kReleaseMainHost, false, true},
      {kReleaseAssetHost1, false, true},
      {kReleaseAssetHost2, false, true},
      {Str(kReleaseMainHost) + L".", false, false},      // trailing dot is not removed
      {L"evil." + Str(kReleaseMainHost), false, false},  // no sub-domain matching
      {L"x" + Str(kReleaseMainHost), false, false},      // no suffix matching
      {Str(kApiHost) + L".example.net", false, false},
      {AsciiLower(kApiHost).substr(1), false, false},
      {L"", false, false},
  };
  // Asks twice for each host, so that the flag alone accounts for any difference between the two
  // answers.
  for (const Case& c : cases) {
    EXPECT_EQ(IsTrustedHttpsHost(c.host, false), c.without_release_hosts);
    EXPECT_EQ(IsTrustedHttpsHost(c.host, true), c.with_release_hosts);
  }
}

TEST(ReleasePathPin, ExactCaseSensitivePrefix) {
  const std::wstring prefix = kReleasePathPrefix;
  EXPECT_TRUE(HasPinnedReleasePath(prefix + L"v1.7.20/Velmora-1.7.20-win64-setup.exe"));
  // The bare prefix passes, because the check looks only at how the path begins and demands
  // nothing after it.
  EXPECT_TRUE(HasPinnedReleasePath(prefix));
  EXPECT_FALSE(HasPinnedReleasePath(prefix.substr(0, prefix.size() - 1)));
  // One character in front is enough to fail: the prefix must start at position 0, not merely
  // occur in the path.
  EXPECT_FALSE(HasPinnedReleasePath(AsciiLower(L"X") + prefix));
  // Refused for its capital Q alone.
  EXPECT_FALSE(HasPinnedReleasePath(L"/Quillmoss/velmora/releases/download/a.exe"));
  EXPECT_FALSE(HasPinnedReleasePath(L"/quillmoss/velmora/archive/a.exe"));
  EXPECT_FALSE(HasPinnedReleasePath(L"?" + prefix));
  EXPECT_FALSE(HasPinnedReleasePath(L""));
}

TEST(ResolveRedirect, FirstMatchingRuleWins) {
  const std::wstring main = kReleaseMainHost;
  const std::wstring asset = kReleaseAssetHost1;
  struct Case {
    std::wstring location;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"https://" + asset + L"/a/b.exe?sig=1", L"https://" + asset + L"/a/b.exe?sig=1"},
      {L"http://" + main + L"/insecure.exe", L"http://" + main + L"/insecure.exe"},
      {L"https://downloads.example.net/x", L"https://downloads.example.net/x"},
      {L"https://", L"https://"},
      {L"//" + asset + L"/a/b.exe", L"https://" + asset + L"/a/b.exe"},
      {L"//", L"https://"},
      {L"/quillmoss/velmora/releases/download/v1.7.19/b.exe",
       L"https://" + main + L"/quillmoss/velmora/releases/download/v1.7.19/b.exe"},
      {L"/", L"https://" + main + L"/"},
      {L"/a?b#c", L"https://" + main + L"/a?b#c"},  // not validated here
      {L"", L""},
      {L"b.exe", L""},
      {L"./b.exe", L""},
      {L"../b.exe", L""},
      {L"?x=1", L""},
      {L"#top", L""},
      {L"HTTPS://" + asset + L"/b.exe", L""},
      {L"Https://" + asset + L"/b.exe", L""},
      {L"ftp://" + asset + L"/b.exe", L""},
      {L"file:///c:/b.exe", L""},
      {L"https:/" + asset + L"/b.exe", L""},
      {L" https://" + asset + L"/b.exe", L""},
      {L"\\\\" + asset + L"\\b.exe", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveRedirectUrl(main, c.location), c.expected);
  }
  // No port is inserted; the current host is taken as given.
  EXPECT_EQ(ResolveRedirectUrl(asset, L"/x.exe"), L"https://" + asset + L"/x.exe");
}

}  // namespace
}  // namespace vlm
