// What the window's failure box says about a failed run: the run's reason in
// the box's own words first, one plain line of what to do next for the kinds
// of failure a user can act on, and apart from both, under a heading of the
// box's own, any text that came from outside (a server's answer, a program's
// output), so that it cannot pass for a line of the box. Win32-free.
#pragma once

#include <string>

namespace vlm {

enum class FailureKind {
  kOther,            // nothing more to say than the reason
  kNoNetwork,        // no connection, a name that does not resolve, no answer
  kBaseRefused,      // the release host refused the base product's download (an HTTP status)
  kReleaseRefused,   // the release service refused the metadata or the release download
  kBaseLineCuts,     // the base product's download kept breaking off
  kReleaseLineCuts,  // the release archive's download kept breaking off
  kNotAsPublished,   // a digest, size or signature that is not the vendor's
  kCoreInstaller,    // the release's core installer failed
  kNewerInstalled,   // the installed release is newer than the one offered
};

struct FailureBoxText {
  FailureKind kind = FailureKind::kOther;
  std::wstring reason;           // the run's own part of the reason, one line
  std::wstring advice;           // what to do next; empty for kOther
  std::wstring outside;          // the text from outside, one line per line (LF); may be empty
  std::wstring outside_heading;  // the box's own line above `outside`; empty without it
  // Why the saved log lacks records (the failed write's error in words); empty
  // when it holds them all.
  std::wstring log_incomplete;
};

// The failure line's last step ends with the text after "× 安装中止：" as the
// window shows it (a further line behind CR LF and the continuation indent).
// `after_core_installer` is the run's line on the installed state after a
// failed core installer, without its "! " (empty when there was none).
// The saved log's path is the box's own too; the box shows it apart.
FailureBoxText ComposeFailureBox(const std::wstring& reason,
                                 const std::wstring& after_core_installer);

}  // namespace vlm
