// Hashes one file with Sha256FileHex and prints one line:
//   <digest> bytes=<n> seconds=<s> mib_per_s=<r> peak_working_set=<b> peak_pagefile=<b>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "trust/sha256.h"

// Times a single Sha256FileHex call, then adds the peak memory of the whole process. Exits with 2
// for wrong usage and 1 when the hash fails.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sha256_bench FILE\n");
    return 2;
  }
  LARGE_INTEGER frequency = {};
  LARGE_INTEGER start = {};
  LARGE_INTEGER end = {};
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  std::string digest;
  std::uint64_t bytes = 0;
  const bool ok = vlm::Sha256FileHex(argv[1], digest, bytes);
  // Read before `ok` is checked, so that no printing falls into the measured time.
  QueryPerformanceCounter(&end);
  if (!ok) {
    std::fprintf(stderr, "Sha256FileHex failed\n");
    return 1;
  }
  const double seconds =
      static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof(memory);
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory));
  // 104857600 bytes in 0.5 s print as 200.0 MiB/s; a measured time of zero prints 0.0 instead of
  // dividing by it.
  std::printf(
      "%s bytes=%llu seconds=%.3f mib_per_s=%.1f peak_working_set=%llu peak_pagefile=%llu\n",
      digest.c_str(), static_cast<unsigned long long>(bytes), seconds,
      seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0,
      static_cast<unsigned long long>(memory.PeakWorkingSetSize),
      static_cast<unsigned long long>(memory.PeakPagefileUsage));
  return 0;
}
