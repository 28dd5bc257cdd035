/*
 * Connects the progress rules to the system clock and the window's messages. Both callbacks hold
 * the same StageView, which lives as long as either of them does: a progress call advances its
 * state, and a retry call restarts the timing in it. Each works out its position and status under
 * the lock and posts them after releasing it.
 */
#include "install/download_progress.h"

#include <windows.h>

#include <memory>
#include <mutex>

#include "install/download_progress_rules.h"
#include "messages/worker_protocol.h"
#include "platform/text_encoding.h"

namespace vlm {
namespace {

// Shared by the two callbacks of one download. The downloader calls them one
// at a time; the lock keeps that true whatever thread a call comes from.
struct StageView {
  std::mutex lock;
  DownloadProgressState state;
  std::wstring stage_text;
  std::uint64_t known_total = 0;
};

}  // namespace

StageDownloadReports StageDownloadReporting(int from, int to, const std::wstring& stage_text,
                                            std::uint64_t known_total) {
  auto view = std::make_shared<StageView>();
  view->state = StartDownloadProgress(from, to);
  view->stage_text = stage_text;
  view->known_total = known_total;
  StageDownloadReports reports;
  reports.progress = [view](std::uint64_t received, std::uint64_t announced) {
    int position = 0;
    std::string status;
    {
      std::lock_guard<std::mutex> held(view->lock);
      if (!NextDownloadProgress(view->state, GetTickCount64(), received,
                                announced != 0 ? announced : view->known_total, position, status)) {
        // No update is due or nothing changed; position and status were not filled in, so they
        // must not be posted.
        return;
      }
    }
    PostProgress(position, view->stage_text + L" " + Utf8ToWide(status));
  };
  reports.retry = [view](std::uint64_t kept, std::uint64_t total, int retry,
                         std::uint32_t wait_ms) {
    const std::uint64_t shown_total = total != 0 ? total : view->known_total;
    // Rounded up, so a wait of 1 ms reads 1 second and not 0.
    const std::uint32_t seconds = (wait_ms + 999) / 1000;
    PostLogLine(L"! 下载中断，已下载 " + Utf8ToWide(DownloadSizeText(kept, shown_total)) + L"，" +
                std::to_wstring(seconds) + L" 秒后重试（第 " + std::to_wstring(retry) + L" 次）。");
    int position = 0;
    std::string status;
    {
      std::lock_guard<std::mutex> held(view->lock);
      status = NoteRetryWait(view->state, GetTickCount64(), kept, shown_total);
      // NoteRetryWait leaves the position alone, so the bar stands still while the status changes.
      position = view->state.shown_position;
    }
    PostProgress(position, view->stage_text + L" " + Utf8ToWide(status));
  };
  return reports;
}

}  // namespace vlm
