#include "trust/tool_discovery.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

#include "platform/file_helpers.h"
#include "platform/system_facts.h"
#include "trust/file_status.h"
#include "trust/known_answer_test.h"

namespace vlm {
namespace {

struct ToolPlace {
  const KNOWNFOLDERID* folder;
  const wchar_t* suffix;
};

// FOLDERID_System and FOLDERID_ProgramFiles are the native 64-bit folders in
// this 64-bit process; the 32-bit Program Files folder never supplies ssh-keygen.
constexpr ToolPlace kSshKeygenPlaces[] = {
    {&FOLDERID_System, L"\\OpenSSH\\ssh-keygen.exe"},
    {&FOLDERID_ProgramFiles, L"\\Git\\usr\\bin\\ssh-keygen.exe"},
    {&FOLDERID_LocalAppData, L"\\Programs\\Git\\usr\\bin\\ssh-keygen.exe"},
};

constexpr ToolPlace kGitPlaces[] = {
    {&FOLDERID_ProgramFiles, L"\\Git\\cmd\\git.exe"},
    {&FOLDERID_ProgramFilesX86, L"\\Git\\cmd\\git.exe"},
    {&FOLDERID_LocalAppData, L"\\Programs\\Git\\cmd\\git.exe"},
};

// Candidates in table order; a known folder that cannot be resolved leaves
// its candidate out.
template <std::size_t N>
std::vector<std::wstring> FormCandidates(const ToolPlace (&places)[N]) {
  std::vector<std::wstring> candidates;
  for (const ToolPlace& place : places) {
    const std::wstring folder = GetKnownFolderPath(*place.folder);
    if (!folder.empty()) candidates.push_back(folder + place.suffix);
  }
  return candidates;
}

}  // namespace

std::wstring FindTrustedSshKeygen() {
  std::vector<UnfinishedCheck> ignored;
  return FindTrustedSshKeygen(ignored);
}

std::wstring FindTrustedSshKeygen(std::vector<UnfinishedCheck>& unfinished) {
  for (const std::wstring& candidate : FormCandidates(kSshKeygenPlaces)) {
    if (!IsRegularFileFollowingLinks(candidate)) continue;
    // A link planted at a trusted place is refused even when a regular file
    // stands behind it.
    if (IsReparsePoint(candidate)) continue;
    std::wstring words;
    if (SshKeygenKnownAnswerTest(candidate, words)) return candidate;
    if (!words.empty()) unfinished.push_back({candidate, words});
  }
  return std::wstring();
}

bool IsGitForWindowsPresent() {
  for (const std::wstring& candidate : FormCandidates(kGitPlaces)) {
    if (IsRegularFileFollowingLinks(candidate)) return true;
  }
  return false;
}

}  // namespace vlm
