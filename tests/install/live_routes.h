// Routes of the live network bed (tests/netbed) for the whole-run tests: the
// pinned base setup path redirected to an asset host, and the vendor API's
// metadata answer with the archive and signature it names. Each route is one
// JSON object of the stand-in server's configuration. Test code only.
#pragma once

#include <string>
#include <vector>

#include "build_constants.h"
#include "net/wait_limits.h"
#include "standin_support.h"

namespace vlm::test {

inline constexpr char kPinnedBaseSetupPath[] =
    "/quillmoss/velmora/releases/download/v1.7.20/Velmora-1.7.20-win64-setup.exe";
inline constexpr char kBaseSetupAssetPath[] =
    "/quillmoss/velmora/assets/Velmora-1.7.20-win64-setup.exe";
inline constexpr char kReleaseArchivePath[] = "/releases/veridod-1.0.10.tar.gz";

// For its scope, a download's retries wait 20 ms, 40 ms, ... instead of the
// built seconds, so that cases of cut connections take moments; every other
// limit stays as built.
class ShortRetryWaits {
 public:
  ShortRetryWaits() : built_(CurrentWaitLimits()) {
    TransportWaitLimits short_retries = built_;
    short_retries.download.first_retry_wait_ms = 20;
    ReplaceWaitLimits(short_retries);
  }
  ShortRetryWaits(const ShortRetryWaits&) = delete;
  ShortRetryWaits& operator=(const ShortRetryWaits&) = delete;
  ~ShortRetryWaits() { ReplaceWaitLimits(built_); }

 private:
  TransportWaitLimits built_;
};

inline std::string Narrow(const std::wstring& ascii) {
  return std::string(ascii.begin(), ascii.end());
}

// One scripted answer; `members` are further members of the route ("" none).
inline std::string Route(const std::wstring& host, const std::string& path,
                         const std::string& members, int status = 200) {
  return "{\"host\": " + JsonQuoted(Narrow(host)) + ", \"path\": " + JsonQuoted(path) +
         ", \"status\": " + std::to_string(status) + (members.empty() ? "" : ", " + members) + "}";
}

// A route member serving the file at a host path.
inline std::string BodyFile(const std::string& host_path) {
  return "\"body_file\": " + JsonQuoted(host_path);
}

// The host path of the pinned stand-in setup program.
inline std::string PinnedBaseSetupHostPath() {
  return std::string(VLM_TESTBIN_DIR) + "/vlm_standin_base_setup.exe";
}

// The pinned path answered with a redirect to the first asset host, whose
// route carries `asset_members` (how the setup program is served).
inline std::vector<std::string> BaseSetupRoutes(const std::string& asset_members) {
  return {
      Route(kReleaseMainHost, kPinnedBaseSetupPath,
            "\"headers\": [[\"Location\", " +
                JsonQuoted("https://" + Narrow(kReleaseAssetHost1) + kBaseSetupAssetPath) + "]]",
            302),
      Route(kReleaseAssetHost1, kBaseSetupAssetPath, asset_members)};
}

// The metadata answer offering 1.0.10 at kReleaseArchivePath on the vendor
// host, and the archive and signature routes with their members.
inline std::vector<std::string> ReleaseRoutes(const std::string& archive_members,
                                              const std::string& signature_members) {
  const std::string base = "https://" + Narrow(kApiHost) + kReleaseArchivePath;
  const std::string answer = "{\"version\": \"1.0.10\", \"download_url\": \"" + base +
                             "\", \"signature_url\": \"" + base + ".sig\"}";
  return {Route(kApiHost, "/api/download",
                "\"method\": \"POST\", \"headers\": [[\"Content-Type\", \"application/json\"]], "
                "\"body\": " +
                    JsonQuoted(answer)),
          Route(kApiHost, kReleaseArchivePath, archive_members),
          Route(kApiHost, std::string(kReleaseArchivePath) + ".sig", signature_members)};
}

// Sets the bed's answers to these routes, in one step.
inline bool SetLiveRoutes(const std::vector<std::string>& routes) {
  std::string json = "[";
  for (const std::string& route : routes) json += (json.size() > 1 ? ", " : "") + route;
  return SetLiveRoutes(json + "]");
}

}  // namespace vlm::test
