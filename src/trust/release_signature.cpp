/*
 * Judges a release archive by handing its bytes to an ssh-keygen child and reading the verdict
 * from how the child ends. The archive is loaded into memory, an allowed-signers file is written
 * to the workspace, and the child receives the bytes on standard input. Each failing step sets
 * error_text and returns false at once.
 */
#include "trust/release_signature.h"

#include <optional>

#include "build_constants.h"
#include "platform/child_process.h"
#include "platform/file_helpers.h"
#include "platform/held_files.h"
#include "platform/text_encoding.h"
#include "trust/ssh_conventions.h"

namespace vlm {
namespace {

constexpr std::uint32_t kVerifyTimeLimitMs = 30000;
constexpr std::uint32_t kVerifyDrainTimeMs = 3000;

}  // namespace

bool VerifyReleaseSignature(const std::wstring& ssh_keygen, const std::wstring& archive,
                            const std::wstring& signature, const std::wstring& workspace,
                            std::string& error_text) {
  std::string archive_bytes;
  // What gets verified is this copy in memory; the archive file is not read again for the child.
  if (!RetryWhileHeld(
          [&] { return ReadFileBounded(archive, archive_bytes, kReleaseArchiveCap); })) {
    error_text = "Cannot read release tarball for verification";
    return false;
  }

  // Both lines carry the same principal and namespace and differ only in the key, so a signature
  // made with either key is accepted.
  const std::string allowed =
      FormatAllowedSignersLine(kReleasePrincipal, kReleaseNamespace, kReleaseKey1) +
      FormatAllowedSignersLine(kReleasePrincipal, kReleaseNamespace, kReleaseKey2);
  const std::wstring allowed_path = workspace + L"\\allowed_signers";
  if (!WriteFileNoReparse(allowed_path, allowed)) {
    error_text = "Cannot write allowed_signers";
    return false;
  }

  WaitUntilReadable(allowed_path);
  WaitUntilReadable(signature);
  const ChildProcessResult run =
      RunChildProcess(ssh_keygen,
                      SshVerifyArguments(allowed_path, Utf8ToWide(kReleasePrincipal),
                                         Utf8ToWide(kReleaseNamespace), signature),
                      std::move(archive_bytes), kVerifyTimeLimitMs, kVerifyDrainTimeMs);
  if (run.Succeeded()) return true;

  // Only a real exit is a verdict on the signature.
  error_text =
      WideToUtf8(ChildFailureText(run, Utf8ToWide("Ed25519 signature verification failed: " +
                                                  run.stderr_bytes + " " + run.stdout_bytes)));
  return false;
}

}  // namespace vlm
