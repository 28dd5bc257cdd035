// How the installer talks to ssh-keygen: the allowed-signers line, the
// verification invocation, and the known-answer vector that every candidate
// ssh-keygen must pass before it may judge a release. Win32-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vlm {

// Known-answer vector. The signature is an armoured SSHSIG (Ed25519, SHA-512)
// made with the private half of the test key over the signed message, line
// feed included, under the known-answer namespace. The private key is not part
// of the program.
inline constexpr char kKnownAnswerPrincipal[] = "selftest";
inline constexpr char kKnownAnswerNamespace[] = "vlm-selftest-v1";
inline constexpr std::string_view kKnownAnswerSignedMessage = "velmora-ssh-keygen-selftest-v1\n";
inline constexpr std::string_view kKnownAnswerUnsignedMessage = "velmora-ssh-keygen-selftest-v2\n";
extern const std::string_view kKnownAnswerPublicKey;  // "ssh-ed25519 " + 68 Base64 characters
extern const std::string_view kKnownAnswerSignature;  // 310 characters, five LF-ended lines

// "<principal> namespaces=\"<namespace>\" <public key line>\n": no comment,
// no other option, no carriage return.
std::string FormatAllowedSignersLine(std::string_view principal, std::string_view name_space,
                                     std::string_view public_key_line);

// The ten arguments of a verification run; the signed data goes to the
// child's standard input, never on the command line.
std::vector<std::wstring> SshVerifyArguments(const std::wstring& allowed_signers_path,
                                             const std::wstring& principal,
                                             const std::wstring& name_space,
                                             const std::wstring& signature_path);

}  // namespace vlm
