// The battery with its building blocks made replaceable, so that a test can
// force each check's failure. Test code only: the process entry calls
// RunSelfTest, which runs the battery with the default (real) blocks; nothing
// on the command line reaches a replacement.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/https_url.h"
#include "net/secure_session.h"
#include "platform/child_process.h"
#include "platform/embedded_resource.h"
#include "platform/system_facts.h"
#include "platform/workspace.h"
#include "state/version_rules.h"
#include "trust/sha256.h"
#include "trust/tool_discovery.h"

namespace vlm {

// Where the success line and a failure line go by default.
inline HANDLE ProcessStandardOutput() { return GetStdHandle(STD_OUTPUT_HANDLE); }
inline HANDLE ProcessStandardError() { return GetStdHandle(STD_ERROR_HANDLE); }

struct SelfTestSeam {
  // Check 1, and the digest of the script for the success line.
  bool (*sha256_hex)(std::string_view data, std::string& digest_hex) =
      static_cast<bool (*)(std::string_view, std::string&)>(Sha256Hex);
  // Checks 2, 8 and 9.
  bool (*is_allowed_https_url)(const std::wstring& url,
                               bool allow_release_hosts) = IsAllowedHttpsUrl;
  // Check 3.
  bool (*parse_release_pointer)(std::string_view content, std::string& tag,
                                std::string& version) = ParseReleasePointer;
  int (*compare_semver)(std::string_view a, std::string_view b) = CompareSemver;
  // Check 4.
  UniqueWinHttpHandle (*open_secure_session)(bool tls12_only, std::int32_t receive_timeout_ms,
                                             std::string& error_text,
                                             bool* used_tls12_only) = OpenSecureSession;
  // Check 5.
  std::wstring (*make_unique_temp_dir)(const std::wstring& prefix) = MakeUniqueTempDir;
  // Check 6.
  ChildProcessResult (*run_child_process)(const std::wstring& executable,
                                          const std::vector<std::wstring>& arguments,
                                          const std::optional<std::string>& input,
                                          std::uint32_t time_limit_ms,
                                          std::uint32_t drain_time_ms) = RunChildProcess;
  // Checks 7, 8 and 9.
  bool (*crack_https_url)(const std::wstring& url, HttpsUrlParts& parts) = CrackHttpsUrl;
  std::wstring (*resolve_redirect_url)(const std::wstring& current_host,
                                       const std::wstring& location) = ResolveRedirectUrl;
  // Check 10.
  bool (*extract_embedded_extractor)(const std::wstring& path,
                                     std::string* out) = ExtractEmbeddedExtractor;
  // Check 11.
  bool (*get_windows_version)(std::uint32_t& major, std::uint32_t& build) = GetWindowsVersion;
  // Check 12.
  std::wstring (*find_trusted_ssh_keygen)() = FindTrustedSshKeygen;
  // Where the success line goes, and a failure line.
  HANDLE (*standard_output)() = ProcessStandardOutput;
  HANDLE (*standard_error)() = ProcessStandardError;
};

// The battery of RunSelfTest with the given blocks.
int RunSelfTestWithSeam(const SelfTestSeam& seam);

}  // namespace vlm
