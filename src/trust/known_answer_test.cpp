#include "trust/known_answer_test.h"

#include <optional>

#include "platform/child_process.h"
#include "platform/file_helpers.h"
#include "platform/held_files.h"
#include "platform/text_encoding.h"
#include "platform/workspace.h"
#include "trust/ssh_conventions.h"

namespace vlm {
namespace {

constexpr std::uint32_t kRunTimeLimitMs = 15000;
constexpr std::uint32_t kRunDrainTimeMs = 3000;

ChildProcessResult RunVerification(const std::wstring& program,
                                   const std::vector<std::wstring>& arguments,
                                   std::string_view message) {
  return RunChildProcess(program, arguments, std::string(message), kRunTimeLimitMs,
                         kRunDrainTimeMs);
}

}  // namespace

bool SshKeygenKnownAnswerTest(const std::wstring& program, std::wstring& unfinished) {
  // Held live, so a run's cleanup of left-over workspaces leaves it alone;
  // removed when the call returns.
  const LiveWorkspace live = MakeLiveTempDir(kKnownAnswerWorkspacePrefix);
  const std::wstring& workspace = live.path();
  if (workspace.empty()) return false;

  const std::wstring allowed_path = workspace + L"\\allowed";
  const std::wstring signature_path = workspace + L"\\probe.sig";
  const std::string allowed =
      FormatAllowedSignersLine(kKnownAnswerPrincipal, kKnownAnswerNamespace, kKnownAnswerPublicKey);
  if (!WriteFileNoReparse(allowed_path, allowed)) return false;
  if (!WriteFileNoReparse(signature_path, kKnownAnswerSignature)) return false;
  WaitUntilReadable(allowed_path);
  WaitUntilReadable(signature_path);

  const std::vector<std::wstring> arguments =
      SshVerifyArguments(allowed_path, Utf8ToWide(kKnownAnswerPrincipal),
                         Utf8ToWide(kKnownAnswerNamespace), signature_path);

  // A time-out or a failed start is a failure of the test, not a rejection,
  // and says so; a stopped run's own line says why it ended.
  const auto ended_on_its_own = [&unfinished](const ChildProcessResult& run) {
    if (run.started && !run.timed_out && !run.stopped) return true;
    if (!run.stopped) unfinished = ChildFailureText(run, std::wstring());
    return false;
  };
  const ChildProcessResult positive =
      RunVerification(program, arguments, kKnownAnswerSignedMessage);
  if (!ended_on_its_own(positive) || positive.exit_code != 0) return false;

  const ChildProcessResult negative =
      RunVerification(program, arguments, kKnownAnswerUnsignedMessage);
  return ended_on_its_own(negative) && negative.exit_code != 0;
}

}  // namespace vlm
