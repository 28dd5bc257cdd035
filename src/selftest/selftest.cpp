#include "selftest/selftest.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "build_constants.h"
#include "platform/console_output.h"
#include "platform/text_encoding.h"
#include "selftest/selftest_seam.h"

namespace vlm {
namespace {

// FIPS 180-2, appendix B.1: SHA-256 of "abc".
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A host outside every allowlist.
constexpr wchar_t kForeignHost[] = L"downloads.example.net";

constexpr char kExtractorMarker[] = "safe_extract_and_check";

std::wstring ApiUrl(const wchar_t* scheme_and_user, const wchar_t* port) {
  return std::wstring(scheme_and_user) + kApiHost + port + L"/api/download";
}

std::wstring MainHostUrl(const wchar_t* scheme, const wchar_t* path) {
  return std::wstring(scheme) + kReleaseMainHost + path;
}

// Check 1. `digest_hex` receives the computed digest (empty when hashing failed).
bool CheckSha256(const SelfTestSeam& seam, std::string& digest_hex) {
  return seam.sha256_hex("abc", digest_hex) && digest_hex.size() == 64 && digest_hex == kAbcDigest;
}

// Check 2: the six vectors, stopping at the first unexpected answer.
bool CheckUrlAllowlist(const SelfTestSeam& seam) {
  struct Vector {
    std::wstring url;
    bool allow_release_hosts;
    bool admitted;
  };
  const Vector vectors[] = {
      {ApiUrl(L"https://", L""), false, true},
      {ApiUrl(L"http://", L""), false, false},
      {ApiUrl(L"https://", L":8443"), false, false},
      {std::wstring(L"https://") + kForeignHost + L"/api/download", false, false},
      {ApiUrl(L"https://user:password@", L""), false, false},
      {MainHostUrl(L"https://",
                   L"/quillmoss/velmora/releases/download/v1.7.20/Velmora-1.7.20-win64-setup.exe"),
       true, true},
  };
  for (const Vector& v : vectors) {
    if (seam.is_allowed_https_url(v.url, v.allow_release_hosts) != v.admitted) return false;
  }
  return true;
}

// Check 3: the release pointer vectors, then the numeric comparison.
bool CheckPointerAndSemver(const SelfTestSeam& seam) {
  struct Accepted {
    const char* content;
    const char* version;
  };
  const Accepted accepted[] = {
      {"v1.0.9\n", "1.0.9"},
      {"v1.0.10.ab12CD_9\r\n", "1.0.10"},
  };
  for (const Accepted& a : accepted) {
    std::string tag;
    std::string version;
    if (!seam.parse_release_pointer(a.content, tag, version) || version != a.version) return false;
  }
  const std::string refused[] = {
      "\xEF\xBB\xBFv1.0.9\n",        // UTF-8 byte-order mark in front
      "v1.0.9\n\n",                  // two line endings
      std::string(65, 'a'),          // longer than the 64-byte file
      "v1.0.9.\n",                   // empty build suffix
      "v1.0.9.12345\n",              // suffix of 5 characters
      "v1.0.9.12345678901234567\n",  // suffix of 17 characters
      "v\xEF\xBC\x91.0.9\n",         // full-width digit one (U+FF11)
  };
  for (const std::string& content : refused) {
    std::string tag;
    std::string version;
    if (seam.parse_release_pointer(content, tag, version)) return false;
  }
  return seam.compare_semver("1.0.10", "1.0.9") > 0 && seam.compare_semver("1.0.9", "1.0.10") < 0;
}

// Check 4: a TLS 1.2-only session, closed at once; no connection is made.
bool CheckSecureSession(const SelfTestSeam& seam, std::string& error_text) {
  bool used_tls12_only = false;
  const UniqueWinHttpHandle session =
      seam.open_secure_session(true, 10000, error_text, &used_tls12_only);
  return session.valid() && used_tls12_only;
}

// Check 5: a private workspace, removed at once (errors of the removal ignored).
bool CheckWorkspace(const SelfTestSeam& seam) {
  const std::wstring workspace = seam.make_unique_temp_dir(L"vlm-selftest-");
  if (workspace.empty()) return false;
  RemoveTree(workspace);
  return true;
}

// Check 6: a background command interpreter inherits the output pipes and
// runs for about 14 s; the runner must return after its drain time.
bool CheckGrandchildDrain(const SelfTestSeam& seam) {
  const std::wstring cmd = GetKnownFolderPath(FOLDERID_System) + L"\\cmd.exe";
  const ChildProcessResult result = seam.run_child_process(
      cmd, {L"/c", L"start", L"/b", L"cmd", L"/c", L"ping -n 15 127.0.0.1 >nul"}, std::nullopt,
      10000, 400);
  return result.started && !result.timed_out;
}

// Checks 7 to 9: the base URL, a relative redirect and two untrusted ones.
// Returns the failure line, or null when all three held.
const char* CheckRedirects(const SelfTestSeam& seam) {
  HttpsUrlParts base;
  if (!seam.crack_https_url(
          MainHostUrl(L"https://", L"/quillmoss/velmora/releases/download/v1.7.19/a.exe"), base)) {
    return "SELFTEST FAIL: CrackHttpsUrl base failed";
  }
  const std::wstring relative = L"/quillmoss/velmora/releases/download/v1.7.19/b.exe";
  const std::wstring resolved = seam.resolve_redirect_url(base.host, relative);
  if (resolved != L"https://" + base.host + relative ||
      !seam.is_allowed_https_url(resolved, true)) {
    return "SELFTEST FAIL: ResolveRedirectUrl relative path failed";
  }
  const std::wstring untrusted[] = {
      MainHostUrl(L"http://", L"/insecure.exe"),
      std::wstring(L"https://") + kForeignHost + L"/payload.exe",
  };
  for (const std::wstring& location : untrusted) {
    if (seam.is_allowed_https_url(seam.resolve_redirect_url(base.host, location), true)) {
      return "SELFTEST FAIL: ResolveRedirectUrl allowed untrusted redirect";
    }
  }
  return nullptr;
}

// Check 10. `script` receives the embedded extractor's bytes.
bool CheckEmbeddedExtractor(const SelfTestSeam& seam, std::string& script) {
  return seam.extract_embedded_extractor(std::wstring(), &script) &&
         script.find(kExtractorMarker) != std::string::npos;
}

// The success line in one write, through the console writer (to the
// console when there is no standard output); nothing is reported.
void WriteSuccessLine(const SelfTestSeam& seam, const std::string& line) {
  ConsoleOutput out;
  OpenConsoleOutput(seam.standard_output(), out);
  WriteConsoleText(out, Utf8ToWide(line));
}

// A failing check's line on standard error, through the same writer, ended
// with CR LF; returns the check's exit code.
int Fail(const SelfTestSeam& seam, int code, const std::string& line) {
  ConsoleOutput err;
  OpenConsoleOutput(seam.standard_error(), err);
  WriteConsoleText(err, Utf8ToWide(line + "\r\n"));
  return code;
}

}  // namespace

int RunSelfTestWithSeam(const SelfTestSeam& seam) {
  std::string digest_hex;
  if (!CheckSha256(seam, digest_hex)) {
    return Fail(seam, 1, "SELFTEST FAIL: BCrypt SHA-256 mismatch: " + digest_hex);
  }
  if (!CheckUrlAllowlist(seam)) return Fail(seam, 2, "SELFTEST FAIL: URL allowlist check failed");
  if (!CheckPointerAndSemver(seam)) {
    return Fail(seam, 6, "SELFTEST FAIL: release pointer / semver parser vector check failed");
  }
  std::string session_error;
  if (!CheckSecureSession(seam, session_error)) {
    return Fail(seam, 7, "SELFTEST FAIL: OpenSecureSession TLS1.2 check failed: " + session_error);
  }
  if (!CheckWorkspace(seam)) return Fail(seam, 8, "SELFTEST FAIL: MakeUniqueTempDir failed");
  if (!CheckGrandchildDrain(seam)) {
    return Fail(seam, 9, "SELFTEST FAIL: grandchild pipe-drain check hung or failed");
  }
  if (const char* line = CheckRedirects(seam)) return Fail(seam, 10, line);
  std::string script;
  if (!CheckEmbeddedExtractor(seam, script)) {
    return Fail(seam, 3, "SELFTEST FAIL: embedded safe_extract.py missing or invalid");
  }
  std::uint32_t major = 0;
  std::uint32_t build = 0;
  if (!seam.get_windows_version(major, build)) {
    return Fail(seam, 4,
                "SELFTEST FAIL: OS version check failed (" + std::to_string(major) + "." +
                    std::to_string(build) + ")");
  }
  if (seam.find_trusted_ssh_keygen().empty()) {
    return Fail(seam, 5, "SELFTEST FAIL: no trusted ssh-keygen.exe passed KAT");
  }

  std::string script_digest;  // stays empty if hashing fails; not a check
  seam.sha256_hex(script, script_digest);
  const std::string line = std::string("{\"ok\":true,\"version\":\"") + kProductVersionUtf8 +
                           "\",\"os_build\":" + std::to_string(build) +
                           ",\"safe_extract_sha256\":\"" + script_digest +
                           "\",\"ssh_keygen_ok\":true}\n";
  WriteSuccessLine(seam, line);
  return 0;
}

int RunSelfTest() { return RunSelfTestWithSeam(SelfTestSeam{}); }

}  // namespace vlm
