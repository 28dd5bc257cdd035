// Writes one part of the built-in known-answer vector to standard output,
// byte for byte, so that a host test can check it with the real ssh-keygen.
//   vlm_print_known_answer public-key|signature|signed|unsigned|allowed
#include <cstdio>
#include <cstring>
#include <string>

#include "trust/ssh_conventions.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string out;
  if (std::strcmp(argv[1], "public-key") == 0) {
    out = std::string(vlm::kKnownAnswerPublicKey);
  } else if (std::strcmp(argv[1], "signature") == 0) {
    out = std::string(vlm::kKnownAnswerSignature);
  } else if (std::strcmp(argv[1], "signed") == 0) {
    out = std::string(vlm::kKnownAnswerSignedMessage);
  } else if (std::strcmp(argv[1], "unsigned") == 0) {
    out = std::string(vlm::kKnownAnswerUnsignedMessage);
  } else if (std::strcmp(argv[1], "allowed") == 0) {
    out = vlm::FormatAllowedSignersLine(vlm::kKnownAnswerPrincipal, vlm::kKnownAnswerNamespace,
                                        vlm::kKnownAnswerPublicKey);
  } else {
    return 2;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
