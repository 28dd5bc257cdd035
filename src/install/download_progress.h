// What the window shows while a stage downloads: the bar moves from the
// stage's position towards the next stage's in proportion to the bytes
// received, the status shows the stage's text followed by the byte count,
// the speed and the time left, and each interruption of the file is one log
// line that says when it is tried again.
#pragma once

#include <cstdint>
#include <string>

#include "net/download.h"

namespace vlm {

// The progress and retry callbacks of one download, sharing what was shown.
struct StageDownloadReports {
  DownloadProgressFn progress;
  DownloadRetryFn retry;
};

// `progress` posts through PostProgress at most every 500 ms (the first time
// 500 ms after the body began) and only when the position or the status
// changes, never reaching `to`; `known_total` stands for the length when the
// response announces none (0: the length is unknown and only received bytes
// and the speed show). `retry` logs the interruption with the bytes held and
// the wait ("! 下载中断，已下载 1.9 / 3.5 MiB，2 秒后重试（第 2 次）。") and shows
// "正在重试…" in the status until the body comes again.
StageDownloadReports StageDownloadReporting(int from, int to, const std::wstring& stage_text,
                                            std::uint64_t known_total);

}  // namespace vlm
