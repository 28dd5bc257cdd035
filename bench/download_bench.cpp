// One body downloaded three ways in one process, in an order that turns with
// every round: the floor (plain synchronous WinHTTP, plain_winhttp.h),
// DownloadHttpsFile as the installer calls it, and DownloadHttpsFile with the
// progress reporting of the install stages (posted to a message-only window
// of this process, counted and freed after the download). Not a test; see
// bench/README.md.
//
//   download_bench.exe URL OUTPUT SIZE ROUNDS
//
// Prints one JSON line per download ({"way", "ok", "bytes", "ms"} and
// "progress_messages" for the reporting way), then the memory of the process:
// its peaks, and its working set once the downloads have returned. ROUNDS 0:
// one DownloadHttpsFile alone, for the memory figures of a single download.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/download_progress.h"
#include "messages/worker_protocol.h"
#include "net/download.h"
#include "plain_winhttp.h"
#include "support/posted_progress.h"

namespace {

enum class Way { kFloor, kInstaller, kInstallerWithProgress };
constexpr Way kWays[] = {Way::kFloor, Way::kInstaller, Way::kInstallerWithProgress};
constexpr const char* kWayNames[] = {"floor", "installer", "installer_progress"};

double NowMs() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

unsigned long long FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void DownloadOnce(Way way, const std::wstring& url, const std::wstring& output,
                  unsigned long long size) {
  bool ok = false;
  std::string extra;
  const double start = NowMs();
  if (way == Way::kFloor) {
    ok = bench::Fetch(url, L"GET", std::string(), output).ok;
  } else {
    const bool reporting = way == Way::kInstallerWithProgress;
    std::string error_text;
    vlm::DownloadJob job;
    job.url = url;
    job.output_path = output;
    job.max_bytes = size;
    job.pinned_size = size;
    if (reporting) job.progress = vlm::StageDownloadReporting(70, 78, L"bench", size).progress;
    ok = vlm::DownloadHttpsFile(job, error_text);
    if (reporting)
      extra = ",\"progress_messages\":" + std::to_string(vlm::test::DrainProgressMessages());
  }
  const double elapsed = NowMs() - start;
  std::printf("{\"way\":\"%s\",\"ok\":%s,\"bytes\":%llu,\"ms\":%.3f%s}\n",
              kWayNames[static_cast<int>(way)], ok ? "true" : "false", FileSize(output), elapsed,
              extra.c_str());
  std::fflush(stdout);
  DeleteFileW(output.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: download_bench URL OUTPUT SIZE ROUNDS\n");
    return 2;
  }
  const std::wstring url = argv[1];
  const std::wstring output = argv[2];
  const unsigned long long size = std::wcstoull(argv[3], nullptr, 10);
  const int rounds = _wtoi(argv[4]);
  HWND window =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  vlm::SetMainWindowHandle(window);
  if (rounds == 0) DownloadOnce(Way::kInstaller, url, output, size);
  for (int round = 0; round < rounds; ++round) {
    // Each way goes first, second and third equally often.
    for (int i = 0; i < 3; ++i) DownloadOnce(kWays[(round + i) % 3], url, output, size);
  }
  vlm::SetMainWindowHandle(nullptr);
  DestroyWindow(window);
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  std::printf("{\"peak_working_set\":%llu,\"peak_pagefile_usage\":%llu,\"working_set\":%llu}\n",
              static_cast<unsigned long long>(counters.PeakWorkingSetSize),
              static_cast<unsigned long long>(counters.PeakPagefileUsage),
              static_cast<unsigned long long>(counters.WorkingSetSize));
  return 0;
}
