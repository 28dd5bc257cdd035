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

}  // namespace vlm
