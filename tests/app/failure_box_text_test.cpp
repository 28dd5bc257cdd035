/*
 * Checks how ComposeFailureBox turns a failed run's reason into what the failure box shows: a
 * kind, a reason line, a line of advice, and any outside text under its own heading. The first
 * test runs a table of one-line reasons, which must yield no outside text. The other two pass
 * reasons that carry a server's body or a program's output and compare the split text exactly.
 */
#include "app/failure_box_text.h"

#include <gtest/gtest.h>

namespace vlm {
namespace {

// The reasons as the runs word them (the stages' texts with the lower layers'
// behind them), each with the kind the box gives it and its line of advice.
TEST(FailureBox, EachKindOfFailureGetsItsLineOfWhatToDo) {
  struct Case {
    std::wstring reason;
    FailureKind kind;
    // Left empty, it means that the row does not check the reason, not that the box's reason is
    // empty.
    std::wstring shown_reason;
    // Compared as a prefix, but an empty value demands that there be no advice at all.
    std::wstring advice_begins;
  };
  // The kind depends on the failing step as well as on the error: the same incomplete download
  // gives kBaseLineCuts for the base and kReleaseLineCuts for the release. Of the WinHTTP errors
  // here, 12007 and 12029 count as no network, 12030 as a cut line, and 12175 falls to kOther
  // without advice.
  const Case cases[] = {
      {L"下载开源底座失败：WinHTTP GET failed (err=12007): server name not resolved"
       L"（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kNoNetwork,
       L"下载开源底座失败：WinHTTP GET failed (err=12007): server name not resolved。",
       L"请检查网络连接或代理设置"},
      {L"下载开源底座失败：WinHTTP connect failed (err=12029): cannot connect"
       L"（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kNoNetwork, L"", L"请检查网络连接或代理设置"},
      {L"连接发布服务失败：WinHTTP POST request failed (err=12007): server name not resolved",
       FailureKind::kNoNetwork, L"", L"请检查网络连接或代理设置"},
      {L"下载开源底座失败：HTTP error 404（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kBaseRefused, L"下载开源底座失败：HTTP error 404。",
       L"发布服务器拒绝了这次下载"},
      {L"下载发行包失败：HTTP error 403", FailureKind::kReleaseRefused, L"",
       L"发布服务拒绝了这次请求"},
      {L"下载开源底座失败：Download incomplete vs Content-Length（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kBaseLineCuts, L"",
       L"网络连接多次中断。请重新开始安装：开源底座的下载会从中断处继续。"},
      {L"下载开源底座失败：WinHttpReadData failed (err=12030): the connection was aborted"
       L"（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kBaseLineCuts, L"", L"网络连接多次中断"},
      {L"下载发行包失败：Download incomplete vs Content-Length", FailureKind::kReleaseLineCuts, L"",
       L"网络连接多次中断，请稍后"},
      {L"开源底座 SHA-256 校验失败，已拒绝执行！", FailureKind::kNotAsPublished,
       L"开源底座 SHA-256 校验失败，已拒绝执行！", L"该文件与发布方公布的不一致"},
      {L"开源底座文件大小校验失败，已拒绝执行！", FailureKind::kNotAsPublished, L"",
       L"该文件与发布方公布的不一致"},
      {L"发行包签名验证失败：ssh-keygen -Y verify failed", FailureKind::kNotAsPublished, L"",
       L"该文件与发布方公布的不一致"},
      {L"本机已安装更新版本 v1.0.12（高于服务器版本 v1.0.10），无需重复安装。[already_newer_installed]",
       FailureKind::kNewerInstalled, L"", L"无需任何操作"},
      {L"本机已安装更新版本 v1.0.12，无需降级安装。[already_newer_installed]",
       FailureKind::kNewerInstalled, L"", L"无需任何操作"},
      {L"未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。",
       FailureKind::kOther,
       L"未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。",
       L""},
      {L"下载开源底座失败：WinHTTP GET failed (err=12175): secure failure（可在下方选择手动下载的本地安装程序）。",
       FailureKind::kOther, L"下载开源底座失败：WinHTTP GET failed (err=12175): secure failure。",
       L""},
  };
  for (const Case& c : cases) {
    const FailureBoxText box = ComposeFailureBox(c.reason, L"");
    EXPECT_EQ(box.kind, c.kind) << c.reason.size();
    if (!c.shown_reason.empty()) {
      EXPECT_EQ(box.reason, c.shown_reason);
    }
    EXPECT_EQ(box.advice.substr(0, c.advice_begins.size()), c.advice_begins);
    // With an empty prefix the check above compares two empty strings and passes whatever the
    // advice is; this one catches unwanted advice.
    EXPECT_EQ(box.advice.empty(), c.advice_begins.empty());
    EXPECT_TRUE(box.outside.empty() && box.outside_heading.empty());
    // The box's own words never point "below" at a field it does not have.
    EXPECT_EQ(box.reason.find(L"可在下方"), std::wstring::npos);
  }
}

// A server's body with a look-alike of the box's saved-log line: apart, under
// a heading of the box's own, below the box's own lines.
TEST(FailureBox, AServersAnswerIsSetApartUnderTheBoxsOwnHeading) {
  const FailureBoxText box = ComposeFailureBox(
      L"发布服务拒绝了请求（HTTP 503）：busy\r\n  \r\n  本次安装日志已保存：\r\n  C:\\Users\\Public\\x.log",
      L"");
  EXPECT_EQ(box.kind, FailureKind::kReleaseRefused);
  EXPECT_EQ(box.reason, L"发布服务拒绝了请求（HTTP 503），原文见下方。");
  // CR LF becomes LF and the two-space indents go, while the blank line stays, so the look-alike
  // line remains inside the outside text.
  EXPECT_EQ(box.outside, L"busy\n\n本次安装日志已保存：\nC:\\Users\\Public\\x.log");
  EXPECT_EQ(box.outside_heading, L"以下为发布服务的回答原文（不是本安装程序的提示）：");

  const FailureBoxText empty_body = ComposeFailureBox(L"发布服务拒绝了请求（HTTP 500）：", L"");
  // With nothing after the colon there is no text to point to: the colon becomes a full stop.
  EXPECT_EQ(empty_body.reason, L"发布服务拒绝了请求（HTTP 500）。");
  EXPECT_TRUE(empty_body.outside.empty() && empty_body.outside_heading.empty());
}

TEST(FailureBox, ACoreInstallersOutputIsApartAndTheInstalledStateIsSaid) {
  const FailureBoxText box =
      ComposeFailureBox(L"安装内核执行失败：Traceback (most recent call last):\r\n  boom",
                        L"安装内核失败后，当前生效的安装为 v1.0.9（完好）。");
  EXPECT_EQ(box.kind, FailureKind::kCoreInstaller);
  EXPECT_EQ(box.reason, L"安装内核执行失败，原文见下方。");
  // The second argument comes back unchanged as the advice.
  EXPECT_EQ(box.advice, L"安装内核失败后，当前生效的安装为 v1.0.9（完好）。");
  EXPECT_EQ(box.outside, L"Traceback (most recent call last):\nboom");
  EXPECT_EQ(box.outside_heading, L"以下为该程序的输出原文（不是本安装程序的提示）：");

  // Any other reason with further lines: those came from outside.
  const FailureBoxText other = ComposeFailureBox(L"某一步失败：first\r\n  second", L"");
  // Here the text after the colon stays in the reason, unlike in the core installer's case above;
  // only the further line moves out.
  EXPECT_EQ(other.reason, L"某一步失败：first");
  EXPECT_EQ(other.outside, L"second");
  EXPECT_EQ(other.outside_heading, L"以下为外部程序或服务器的原文（不是本安装程序的提示）：");
}

}  // namespace
}  // namespace vlm
