// The choice of the ssh-keygen that judges signatures, from three fixed
// places only, and the presence test for Git for Windows.
#pragma once

#include <string>
#include <vector>

#include "platform/child_process.h"

namespace vlm {

// The first of the system OpenSSH client's, the machine-wide Git's and the
// per-user Git's ssh-keygen.exe that is a regular file, not itself a reparse
// point, and passes SshKeygenKnownAnswerTest; the path exactly as formed.
// Never PATH, the current directory or the registry. Empty when none passes.
std::wstring FindTrustedSshKeygen();
// The same; `unfinished` receives a (candidate, words) pair for each candidate
// whose known-answer test could not be completed (a failed start, a time-out).
std::wstring FindTrustedSshKeygen(std::vector<UnfinishedCheck>& unfinished);

// True when one of the three git.exe places holds a regular file. Nothing is
// run and nothing is trusted on the strength of this answer.
bool IsGitForWindowsPresent();

}  // namespace vlm
