/*
 * Supplies the known-answer key and signature, and builds the two things an ssh-keygen
 * verification needs: the allowed-signers line and the argument list. Both builders only assemble
 * text; writing files and starting the child is left to the callers.
 */
#include "trust/ssh_conventions.h"

namespace vlm {

// Generated once for the known-answer test; the signed message is the one above.
const std::string_view kKnownAnswerPublicKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKgtkoZByq1srN8i996dJs8YCh2zleU65l3Z8X82EAzV";

const std::string_view kKnownAnswerSignature =
    "-----BEGIN SSH SIGNATURE-----\n"
    "U1NIU0lHAAAAAQAAADMAAAALc3NoLWVkMjU1MTkAAAAgqC2ShkHKrWys3yL33p0mzxgKHb\n"
    "OV5TrmXdnxfzYQDNUAAAAPdmxtLXNlbGZ0ZXN0LXYxAAAAAAAAAAZzaGE1MTIAAABTAAAA\n"
    "C3NzaC1lZDI1NTE5AAAAQIS7Nr9QPpssjOJObCCP8RxgCgp8lYNSnOE7xrgQ+H46Dzcf7j\n"
    "dqynMxGbJ7kradP6tHngmxfE2H1Sx4vNrzdAI=\n"
    "-----END SSH SIGNATURE-----\n";

// The parts are copied without escaping, so none may hold a quote or a line feed. The 16 extra
// characters reserved are the fixed text: 13 for the namespaces opening, 2 for the closing quote
// and space, 1 for the line feed.
std::string FormatAllowedSignersLine(std::string_view principal, std::string_view name_space,
                                     std::string_view public_key_line) {
  std::string line;
  line.reserve(principal.size() + name_space.size() + public_key_line.size() + 16);
  line.append(principal);
  line.append(" namespaces=\"");
  line.append(name_space);
  line.append("\" ");
  line.append(public_key_line);
  line.push_back('\n');
  return line;
}

// The principal and namespace must be the ones used in the allowed-signers line, or ssh-keygen
// finds no matching signer.
std::vector<std::wstring> SshVerifyArguments(const std::wstring& allowed_signers_path,
                                             const std::wstring& principal,
                                             const std::wstring& name_space,
                                             const std::wstring& signature_path) {
  return {L"-Y", L"verify",  L"-f", allowed_signers_path, L"-I", principal,
          L"-n", name_space, L"-s", signature_path};
}

}  // namespace vlm
