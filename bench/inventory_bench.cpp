// The inventory's cost on a release tree: the snapshots before the core
// installer (install root and base product folder: names, sizes, times,
// nothing read) and the record after it (the second snapshot, the SHA-256 of
// every new or changed file, the merge with the earlier record, the write),
// as StepInventorySnapshot and StepInventory do them in a run. Not a test;
// see bench/README.md.
//
//   inventory_bench.exe FILES ROUNDS
//
// Each round, in a scratch folder of the local application-data folder: an
// installed release of FILES files (its record written as a first run
// leaves it), then the timed snapshot, then a new release of FILES files
// written beside it as a core installer would (not timed), then the timed
// record. File sizes run from 1 to 16 KiB (about 17 MiB for 2,000 files, what a
// 20 MiB archive unpacks to). Prints the median and the spread of each.
#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "install/inventory.h"
#include "platform/system_facts.h"
#include "platform/workspace.h"

namespace {

double g_ticks_per_ms = 0;

double NowMs() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / g_ticks_per_ms;
}

// A release tree of `files` files under root\releases\<tag>, 20 a folder.
void WriteRelease(const std::wstring& root, const std::wstring& tag, int files) {
  const std::wstring release = root + L"\\releases\\" + tag;
  CreateDirectoryW(root.c_str(), nullptr);
  CreateDirectoryW((root + L"\\releases").c_str(), nullptr);
  CreateDirectoryW(release.c_str(), nullptr);
  std::string bytes(16384, 'x');
  for (int i = 0; i < files; ++i) {
    const std::wstring folder = release + L"\\pkg" + std::to_wstring(i / 20);
    if (i % 20 == 0) CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\module" + std::to_wstring(i) + L".py";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bytes[0] = static_cast<char>('a' + i % 26);
    WriteFile(file, bytes.data(), static_cast<DWORD>(1024 + (i * 7919) % 15360), &written, nullptr);
    CloseHandle(file);
  }
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s %8.1f ms  [%.1f .. %.1f]\n", what, ms[ms.size() / 2], ms.front(), ms.back());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  g_ticks_per_ms = static_cast<double>(frequency.QuadPart) / 1000.0;
  const int files = argc > 1 ? _wtoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? _wtoi(argv[2]) : 5;
  const std::wstring scratch =
      vlm::GetKnownFolderPath(FOLDERID_LocalAppData) + L"\\vlm-inventory-bench";
  std::vector<double> snapshot_ms;
  std::vector<double> record_ms;
  std::size_t recorded = 0;
  for (int round = 0; round < rounds; ++round) {
    vlm::RemoveTree(scratch);
    CreateDirectoryW(scratch.c_str(), nullptr);
    vlm::InstallRunState state;
    state.install_root = scratch + L"\\Velmora-Veridod";
    state.base_directory = scratch + L"\\Velmora";
    WriteRelease(state.base_directory, L"base", files / 10);
    // The earlier release, recorded as its run left it.
    DeleteFileW(vlm::InventoryFilePath().c_str());
    vlm::StepInventorySnapshot(state);
    WriteRelease(state.install_root, L"v1.0.9", files);
    vlm::StepInventory(state);

    double start = NowMs();
    vlm::StepInventorySnapshot(state);
    snapshot_ms.push_back(NowMs() - start);
    WriteRelease(state.install_root, L"v1.0.10", files);
    start = NowMs();
    vlm::StepInventory(state);
    record_ms.push_back(NowMs() - start);
    recorded = state.inventory.size();
  }
  vlm::RemoveTree(scratch);
  DeleteFileW(vlm::InventoryFilePath().c_str());
  std::printf("inventory of a release of %d files over one of %d, %d rounds\n", files, files,
              rounds);
  Report("snapshot before the core installer", snapshot_ms);
  Report("record after it (snapshot, SHA-256 of the new, merge, write)", record_ms);
  std::printf("entries in the record: %zu\n", recorded);
  return recorded == 2 * static_cast<std::size_t>(files) ? 0 : 1;
}
