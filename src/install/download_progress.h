// Intermediate progress while a stage downloads: the bar moves from the
// stage's position towards the next stage's in proportion to the bytes
// received, and the status shows the stage's text followed by the byte count.
#pragma once

#include <cstdint>
#include <string>

#include "net/download.h"

namespace vlm {

// A progress callback for DownloadHttpsFile that posts through PostProgress,
// at most every 100 ms (the first time 100 ms after the body began) and only
// when the position or the byte count changes, never reaching `to`.
// `known_total` stands for the length when the response announces none (0:
// the length is unknown and only received bytes show).
DownloadProgressFn StageDownloadProgress(int from, int to, const std::wstring& stage_text,
                                         std::uint64_t known_total);

// A retry callback for DownloadHttpsFile that logs each retry of an interrupted
// body with the bytes it keeps ("! 下载中断，已从 1.9 / 3.5 MiB 处续传（第 1 次重试）。").
DownloadRetryFn StageRetryNotice();

}  // namespace vlm
