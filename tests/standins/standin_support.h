// Test-side helpers for the stand-ins: putting them at real candidate places,
// reading how often (and with what) they ran, and host-side set-up through
// the bridge helper (links Wine cannot make itself). Test code only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge_client.h"

namespace vlm::test {

inline constexpr wchar_t kBridgeProgram[] = L"vlm_bridge.exe";
inline constexpr wchar_t kExitZeroProgram[] = L"vlm_standin_exit0.exe";
inline constexpr wchar_t kExitOneProgram[] = L"vlm_standin_exit1.exe";
inline constexpr wchar_t kHangProgram[] = L"vlm_standin_hang.exe";
inline constexpr wchar_t kPython38Program[] = L"vlm_standin_python38.exe";
inline constexpr wchar_t kTwoStreamsProgram[] = L"vlm_standin_two_streams.exe";
inline constexpr wchar_t kTwoStreamsHangProgram[] = L"vlm_standin_two_streams_hang.exe";

// The host helper's port from VLM_TEST_BRIDGE_PORT (set by bridge_host.py); 0 without.
std::uint16_t BridgeHostPort();

// Runs a host tool ("ssh-keygen", "python") through the helper; drive paths
// among the arguments are mapped.
BridgeReply RunOnHost(const std::string& tool, const std::vector<std::wstring>& arguments,
                      const std::string& input = std::string());

// Everything a test put on the machine, taken away again in reverse order
// when the owner goes: host links first (so nothing follows them), then the
// stand-ins with their records, then the folders that had to be created.
class StandinSet {
 public:
  StandinSet() = default;
  StandinSet(const StandinSet&) = delete;
  StandinSet& operator=(const StandinSet&) = delete;
  ~StandinSet();

  // Copies testbin\`program` to `destination`, creating missing folders. For
  // the bridge, `tool` names the host program ("ssh-keygen" or "python").
  bool Install(const std::wstring& program, const std::wstring& destination,
               const std::string& tool = std::string());
  // A folder (and its missing parents), removed at the end.
  bool MakeDirectory(const std::wstring& path);
  // A host symbolic link at `link` (Windows path) to `target` (Windows path);
  // under Wine a link to a folder shows as a directory reparse point.
  bool HostSymlink(const std::wstring& target, const std::wstring& link);
  // A regular file with the given content (missing folders created).
  bool WriteFile(const std::wstring& path, const std::string& content);

 private:
  bool CreateParents(const std::wstring& path);
  std::vector<std::wstring> links_;
  std::vector<std::wstring> files_;
  std::vector<std::wstring> directories_;  // created, outermost first
};

// How often the stand-in at `installed` started, and with which arguments.
int RunCount(const std::wstring& installed);
std::vector<std::vector<std::string>> RunArguments(const std::wstring& installed);
void ResetRuns(const std::wstring& installed);

// `text` as a JSON string literal (quotes and backslashes escaped), for the
// routes of the network bed.
std::string JsonQuoted(const std::string& text);

// Replaces the answers of the live network bed this program runs in (see
// tests/netbed): its services reread <VLM_NETBED_DIR>/routes.json, a host
// path reached through drive Z:, whenever it changes, so it is replaced in
// one rename. False outside a bed or when the file cannot be written.
bool SetLiveRoutes(const std::string& routes_json);

// Names under `folder` that begin with `prefix`.
std::vector<std::wstring> ListNames(const std::wstring& folder, const std::wstring& prefix);

std::wstring TempFolder();  // without trailing backslash

// Saves the process's PATH (present or absent) and current directory, and
// puts both back when it goes.
class ScopedPathAndDirectory {
 public:
  ScopedPathAndDirectory();
  ScopedPathAndDirectory(const ScopedPathAndDirectory&) = delete;
  ScopedPathAndDirectory& operator=(const ScopedPathAndDirectory&) = delete;
  ~ScopedPathAndDirectory();

  void SetPath(const std::wstring& value);
  void RemovePath();
  bool SetDirectory(const std::wstring& path);

 private:
  bool had_path_ = false;
  std::wstring path_;
  std::wstring directory_;
};

}  // namespace vlm::test
