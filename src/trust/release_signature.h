// Offline verification of a release archive's detached SSH signature against
// the two built-in release keys.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

inline constexpr char kReleasePrincipal[] = "velmora-release";
inline constexpr char kReleaseNamespace[] = "velmora-mailbox-release-v1";
inline constexpr std::uint64_t kReleaseArchiveCap = 20971520;  // bytes, 20 MiB

// Reads the whole archive (at most kReleaseArchiveCap bytes), writes
// `workspace`\allowed_signers with both release keys, and has the trusted
// `ssh_keygen` verify `signature` over the archive bytes under the release
// principal and namespace, once. True when accepted; `error_text` is then
// untouched. Otherwise false with one English error text; never logs.
bool VerifyReleaseSignature(const std::wstring& ssh_keygen, const std::wstring& archive,
                            const std::wstring& signature, const std::wstring& workspace,
                            std::string& error_text);

}  // namespace vlm
