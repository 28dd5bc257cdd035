#include "app/failure_box_text.h"

#include <cstdint>
#include <string_view>

#include "messages/shown_text.h"

namespace vlm {
namespace {

// The run's own beginnings of the reasons this box can say more about (the
// stages' texts); what follows one is the lower layer's text.
constexpr std::wstring_view kBaseDownloadLead = L"下载开源底座失败：";
constexpr std::wstring_view kReleaseDownloadLead = L"下载发行包失败：";
constexpr std::wstring_view kServiceConnectLead = L"连接发布服务失败：";
constexpr std::wstring_view kServiceRefusedLead = L"发布服务拒绝了请求（HTTP ";
constexpr std::wstring_view kCoreInstallerLead = L"安装内核执行失败：";
constexpr std::wstring_view kExtractorLead = L"安全解包失败：";
constexpr std::wstring_view kSignatureLead = L"发行包签名验证失败：";
constexpr std::wstring_view kBaseDigestRefused = L"开源底座 SHA-256 校验失败";
constexpr std::wstring_view kBaseSizeRefused = L"开源底座文件大小校验失败";
constexpr std::wstring_view kNewerInstalledCode = L"[already_newer_installed]";
// The window's hint behind a failed base download points at the setup-path
// field "below", which the box does not have: the box's advice names it.
constexpr std::wstring_view kBelowHint = L"（可在下方选择手动下载的本地安装程序）。";

constexpr wchar_t kNoNetworkAdvice[] =
    L"请检查网络连接或代理设置，然后重新开始安装；已下载的开源底座部分会保留，下次接着下载。";
constexpr wchar_t kBaseRefusedAdvice[] =
    L"发布服务器拒绝了这次下载，请稍后再试；也可以在主窗口「2. 开源底座安装程序」一栏选择手动下载的本地安装程序。";
constexpr wchar_t kReleaseRefusedAdvice[] = L"发布服务拒绝了这次请求，请稍后重新开始安装。";
constexpr wchar_t kBaseLineCutsAdvice[] =
    L"网络连接多次中断。请重新开始安装：开源底座的下载会从中断处继续。";
constexpr wchar_t kReleaseLineCutsAdvice[] = L"网络连接多次中断，请稍后重新开始安装。";
constexpr wchar_t kNotAsPublishedAdvice[] =
    L"该文件与发布方公布的不一致，已拒绝使用，未用它安装任何内容。请不要使用该文件，并将此情况连同日志报告给 Velmora-Veridod 支持。";
constexpr wchar_t kNewerInstalledAdvice[] =
    L"无需任何操作：本机已安装的版本更新，现有安装保持不变。";

constexpr wchar_t kServerAnswerHeading[] = L"以下为发布服务的回答原文（不是本安装程序的提示）：";
constexpr wchar_t kProgramOutputHeading[] = L"以下为该程序的输出原文（不是本安装程序的提示）：";
constexpr wchar_t kOutsideHeading[] = L"以下为外部程序或服务器的原文（不是本安装程序的提示）：";

bool StartsWith(std::wstring_view text, std::wstring_view lead) {
  return text.substr(0, lead.size()) == lead;
}

bool EndsWith(std::wstring_view text, std::wstring_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The WinHTTP code in a transport text: the digits after its first "(err=".
std::uint32_t TransportCode(std::wstring_view text) {
  const std::size_t at = text.find(L"(err=");
  if (at == std::wstring_view::npos) return 0;
  std::uint32_t code = 0;
  for (std::size_t i = at + 5; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    if (code > 100000) return 0;
    code = code * 10 + static_cast<std::uint32_t>(text[i] - L'0');
  }
  return code;
}

// 12002 timed out, 12007 name not resolved, 12029 cannot connect,
// 12030 connection aborted, 12031 connection reset.
bool IsNoNetworkCode(std::uint32_t code) {
  return code == 12002 || code == 12007 || code == 12029 || code == 12030 || code == 12031;
}

// A body that broke off: the downloader's texts for a read that failed, an
// answer shorter than announced, or a line below its speed floor.
bool IsBrokenOff(std::wstring_view transport) {
  return StartsWith(transport, L"WinHttpReadData failed") ||
         StartsWith(transport, L"WinHttpQueryDataAvailable failed") ||
         StartsWith(transport, L"Download incomplete") ||
         transport.find(L" too slow") != std::wstring_view::npos;
}

FailureKind DownloadKind(std::wstring_view transport, bool base) {
  if (IsBrokenOff(transport))
    return base ? FailureKind::kBaseLineCuts : FailureKind::kReleaseLineCuts;
  if (IsNoNetworkCode(TransportCode(transport))) return FailureKind::kNoNetwork;
  if (StartsWith(transport, L"HTTP error ")) {
    return base ? FailureKind::kBaseRefused : FailureKind::kReleaseRefused;
  }
  return FailureKind::kOther;
}

const wchar_t* AdviceFor(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNoNetwork:
      return kNoNetworkAdvice;
    case FailureKind::kBaseRefused:
      return kBaseRefusedAdvice;
    case FailureKind::kReleaseRefused:
      return kReleaseRefusedAdvice;
    case FailureKind::kBaseLineCuts:
      return kBaseLineCutsAdvice;
    case FailureKind::kReleaseLineCuts:
      return kReleaseLineCutsAdvice;
    case FailureKind::kNotAsPublished:
      return kNotAsPublishedAdvice;
    case FailureKind::kNewerInstalled:
      return kNewerInstalledAdvice;
    case FailureKind::kCoreInstaller:  // what the run logged after it (ComposeFailureBox)
    case FailureKind::kOther:
      break;
  }
  return L"";
}

// The text's lines as the window shows them: the first, then each further
// one without its continuation indent, joined by LF.
std::wstring PlainLines(std::wstring_view text) {
  const std::wstring_view indent = kShownContinuationIndent;
  std::wstring lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(L"\r\n", start);
    std::wstring_view line = text.substr(start, end == std::wstring_view::npos ? end : end - start);
    if (start > 0 && StartsWith(line, indent)) line.remove_prefix(indent.size());
    lines.append(line);
    if (end == std::wstring_view::npos) return lines;
    lines.push_back(L'\n');
    start = end + 2;
  }
}

}  // namespace

FailureBoxText ComposeFailureBox(const std::wstring& reason,
                                 const std::wstring& after_core_installer) {
  FailureBoxText box;
  const std::wstring_view whole = reason;
  // Where the outside text begins: behind a known lead, or else at the
  // reason's second line (only a text from outside has one).
  std::size_t outside_at = whole.find(L"\r\n");
  const wchar_t* heading = kOutsideHeading;
  if (StartsWith(whole, kBaseDownloadLead) || StartsWith(whole, kReleaseDownloadLead)) {
    const bool base = StartsWith(whole, kBaseDownloadLead);
    box.kind = DownloadKind(
        whole.substr(base ? kBaseDownloadLead.size() : kReleaseDownloadLead.size()), base);
  } else if (StartsWith(whole, kServiceConnectLead)) {
    if (IsNoNetworkCode(TransportCode(whole.substr(kServiceConnectLead.size())))) {
      box.kind = FailureKind::kNoNetwork;
    }
  } else if (StartsWith(whole, kServiceRefusedLead)) {
    box.kind = FailureKind::kReleaseRefused;
    const std::size_t lead_end = whole.find(L"）：");
    if (lead_end != std::wstring_view::npos) outside_at = lead_end + 2;
    heading = kServerAnswerHeading;
  } else if (StartsWith(whole, kCoreInstallerLead)) {
    box.kind = FailureKind::kCoreInstaller;
    outside_at = kCoreInstallerLead.size();
    heading = kProgramOutputHeading;
  } else if (StartsWith(whole, kExtractorLead)) {
    outside_at = kExtractorLead.size();
    heading = kProgramOutputHeading;
  } else if (StartsWith(whole, kSignatureLead) || StartsWith(whole, kBaseDigestRefused) ||
             StartsWith(whole, kBaseSizeRefused)) {
    box.kind = FailureKind::kNotAsPublished;
  } else if (whole.find(kNewerInstalledCode) != std::wstring_view::npos) {
    box.kind = FailureKind::kNewerInstalled;
  }

  if (outside_at < whole.size()) {
    std::wstring_view rest = whole.substr(outside_at);
    if (StartsWith(rest, L"\r\n")) rest.remove_prefix(2);
    if (StartsWith(rest, kShownContinuationIndent)) {
      rest.remove_prefix(std::wstring_view(kShownContinuationIndent).size());
    }
    box.outside = PlainLines(rest);
    if (!box.outside.empty()) box.outside_heading = heading;
  }
  std::wstring_view own = whole.substr(0, outside_at);
  if (EndsWith(own, kBelowHint)) {
    own.remove_suffix(kBelowHint.size());
    box.reason = std::wstring(own) + L"。";
  } else if (EndsWith(own, L"：")) {
    // The colon led to the outside text, which the box shows apart.
    own.remove_suffix(1);
    box.reason = std::wstring(own) + (box.outside.empty() ? L"。" : L"，原文见下方。");
  } else {
    box.reason = own;
  }
  box.advice = box.kind == FailureKind::kCoreInstaller ? after_core_installer
                                                       : std::wstring(AdviceFor(box.kind));
  return box;
}

}  // namespace vlm
