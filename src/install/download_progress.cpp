/*
 * Builds the two callbacks a stage gives to a download: one turns byte counts into progress
 * messages, the other logs each resumed retry.
 */
#include "install/download_progress.h"

#include <windows.h>

#include "install/download_progress_rules.h"
#include "messages/worker_protocol.h"

namespace vlm {

DownloadProgressFn StageDownloadProgress(int from, int to, const std::wstring& stage_text,
                                         std::uint64_t known_total) {
  // The state lives inside the mutable lambda, so the last shown time, position and text carry
  // over from call to call.
  return [state = StartDownloadProgress(from, to), stage_text, known_total](
             std::uint64_t received, std::uint64_t announced) mutable {
    int position = 0;
    std::string size_text;
    if (!NextDownloadProgress(state, GetTickCount64(), received,
                              announced != 0 ? announced : known_total, position, size_text)) {
      return;
    }
    // The size text is ASCII only, so widening it char by char loses nothing.
    PostProgress(position, stage_text + L" " + std::wstring(size_text.begin(), size_text.end()));
  };
}

DownloadRetryFn StageRetryNotice() {
  return [](std::uint64_t kept, std::uint64_t total, int retry) {
    const std::string size_text = DownloadSizeText(kept, total);
    PostLogLine(L"! 下载中断，已从 " + std::wstring(size_text.begin(), size_text.end()) +
                L" 处续传（第 " + std::to_wstring(retry) + L" 次重试）。");
  };
}

}  // namespace vlm
