// Proves that a candidate ssh-keygen really verifies SSH signatures before it
// may judge a release.
#pragma once

#include <string>

namespace vlm {

inline constexpr wchar_t kKnownAnswerWorkspacePrefix[] = L"vlm-kat-";

// Runs `program` twice in a fresh private "vlm-kat-" workspace: the known
// signature over the signed message must be accepted, and over the unsigned
// message rejected by a normal non-zero exit. The negative run is skipped when
// the positive one fails. The workspace is removed before returning. Blocks
// for at most about two 15-second runs; no message. `unfinished` receives the
// words (ChildFailureText) for a run that did not start or timed out, and is
// left alone otherwise.
bool SshKeygenKnownAnswerTest(const std::wstring& program, std::wstring& unfinished);

}  // namespace vlm
