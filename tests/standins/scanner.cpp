// Stand-in for a real-time anti-malware scanner:
//
//   vlm_standin_scanner.exe --hold-ms N --share read|none --record FILE
//                           [--only NAME] [--ready FILE] FOLDER...
//
// Watches each FOLDER and everything below it with ReadDirectoryChangesW. Every
// file created, written or renamed there is opened as soon as the writer lets
// it (GENERIC_READ; share mode FILE_SHARE_READ with "read", none with "none"),
// read to its end and held open for N ms before it is closed, as a scanner
// holds a file while it looks at it. `--only` limits this to files of that
// name. A new folder is searched for the files already in it, since files made
// in a folder before the watch below it caught up are never announced. A file
// is scanned again only when it changed after it was opened.
//
// Each hold appends one UTF-8 line to FILE once the file is closed:
//   held <TAB> path <TAB> bytes read <TAB> share <TAB> opened <TAB> closed
// (times in milliseconds since 1970, the host's clock). `--ready` names a file
// written once every watch is in place. The program runs until it is killed.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handles.h"
#include "run_record.h"

namespace {

struct Options {
  DWORD hold_ms = 0;
  DWORD share = FILE_SHARE_READ;
  std::wstring share_name = L"read";
  std::wstring record;
  std::wstring only;
  std::wstring ready;
  std::vector<std::wstring> folders;
};

Options options;

// One entry per file being scanned. `opened` tells whether the scan has the
// file open yet: a change announced before that is covered by this scan, one
// announced after it asks for one more.
struct Scan {
  bool opened = false;
  bool again = false;
};
std::mutex scans_lock;
std::map<std::wstring, Scan> scans;

unsigned long long NowMs() {
  FILETIME now = {};
  GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / 10000 - 11644473600000ULL;
}

std::wstring NameOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool Wanted(const std::wstring& path) {
  return options.only.empty() || _wcsicmp(NameOf(path).c_str(), options.only.c_str()) == 0;
}

// Opens the file as soon as nobody's share mode refuses it; false when the
// file went away first (or stays refused for two minutes).
bool OpenWhenAllowed(const std::wstring& path, vlm::UniqueFileHandle& file) {
  const unsigned long long give_up = NowMs() + 120000;
  for (;;) {
    file.reset(CreateFileW(path.c_str(), GENERIC_READ, options.share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return true;
    const DWORD error = GetLastError();
    const bool refused = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                         error == ERROR_ACCESS_DENIED;
    if (!refused || NowMs() > give_up) return false;
    Sleep(1);
  }
}

// Size and last write time: a change announced again for a file that has not
// changed since it was scanned (notifications arrive late) is not scanned again.
bool Stamp(const std::wstring& path, WIN32_FILE_ATTRIBUTE_DATA& stamp) {
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &stamp) != FALSE;
}

bool SameStamp(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
  return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
         CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0;
}

void ScanUntilQuiet(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA scanned = {};
  for (;;) {
    vlm::UniqueFileHandle file;
    const bool opened = OpenWhenAllowed(path, file);
    {
      std::lock_guard<std::mutex> hold(scans_lock);
      scans[path].opened = opened;
    }
    if (opened) {
      Stamp(path, scanned);
      const unsigned long long opened_at = NowMs();
      std::vector<char> buffer(65536);
      unsigned long long total = 0;
      DWORD got = 0;
      while (
          ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
          got > 0) {
        total += got;
      }
      Sleep(options.hold_ms);
      file.reset();
      const unsigned long long closed_at = NowMs();
      vlm::test::AppendUtf8Line(options.record, L"held\t" + path + L"\t" + std::to_wstring(total) +
                                                    L"\t" + options.share_name + L"\t" +
                                                    std::to_wstring(opened_at) + L"\t" +
                                                    std::to_wstring(closed_at) + L"\n");
    }
    WIN32_FILE_ATTRIBUTE_DATA now = {};
    const bool changed = !Stamp(path, now) || !SameStamp(now, scanned);
    std::lock_guard<std::mutex> hold(scans_lock);
    auto found = scans.find(path);
    if (!opened || !found->second.again || !changed) {
      scans.erase(found);
      return;
    }
    found->second = Scan();
  }
}

void Submit(const std::wstring& path) {
  if (!Wanted(path)) return;
  std::lock_guard<std::mutex> hold(scans_lock);
  auto found = scans.find(path);
  if (found != scans.end()) {
    if (found->second.opened) found->second.again = true;
    return;
  }
  scans[path] = Scan();
  std::thread(ScanUntilQuiet, path).detach();
}

void SubmitFolderContents(const std::wstring& folder) {
  WIN32_FIND_DATAW entry = {};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      SubmitFolderContents(path);
    } else {
      Submit(path);
    }
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

void Announced(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    SubmitFolderContents(path);
  } else {
    Submit(path);
  }
}

struct Watch {
  std::wstring folder;
  HANDLE directory = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  OVERLAPPED overlapped = {};
  std::vector<DWORD> buffer = std::vector<DWORD>(16384);  // 64 KiB, DWORD-aligned
};

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

bool Arm(Watch& watch) {
  watch.overlapped = OVERLAPPED();
  watch.overlapped.hEvent = watch.event;
  return ReadDirectoryChangesW(watch.directory, watch.buffer.data(),
                               static_cast<DWORD>(watch.buffer.size() * sizeof(DWORD)), TRUE,
                               kChanges, nullptr, &watch.overlapped, nullptr) != FALSE;
}

void Deliver(Watch& watch, DWORD bytes) {
  if (bytes == 0) {  // the system's buffer overflowed: look at everything again
    SubmitFolderContents(watch.folder);
    return;
  }
  const char* at = reinterpret_cast<const char*>(watch.buffer.data());
  for (;;) {
    const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
    if (info->Action == FILE_ACTION_ADDED || info->Action == FILE_ACTION_MODIFIED ||
        info->Action == FILE_ACTION_RENAMED_NEW_NAME) {
      Announced(watch.folder + L"\\" +
                std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
    }
    if (info->NextEntryOffset == 0) break;
    at += info->NextEntryOffset;
  }
}

bool ParseOptions(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring name = argv[i];
    const bool has_value = i + 1 < argc;
    if (name == L"--hold-ms" && has_value) {
      options.hold_ms = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
    } else if (name == L"--share" && has_value) {
      options.share_name = argv[++i];
      if (options.share_name == L"read") {
        options.share = FILE_SHARE_READ;
      } else if (options.share_name == L"none") {
        options.share = 0;
      } else {
        return false;
      }
    } else if (name == L"--record" && has_value) {
      options.record = argv[++i];
    } else if (name == L"--only" && has_value) {
      options.only = argv[++i];
    } else if (name == L"--ready" && has_value) {
      options.ready = argv[++i];
    } else if (name.rfind(L"--", 0) == 0) {
      return false;
    } else {
      options.folders.push_back(name);
    }
  }
  return !options.record.empty() && !options.folders.empty();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vlm::test::AppendRunRecord(argc, argv);
  if (!ParseOptions(argc, argv)) {
    std::fwprintf(stderr,
                  L"usage: --hold-ms N --share read|none --record FILE [--only NAME] "
                  L"[--ready FILE] FOLDER...\n");
    return 2;
  }
  std::vector<Watch> watches(options.folders.size());
  std::vector<HANDLE> events;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    Watch& watch = watches[i];
    watch.folder = options.folders[i];
    while (!watch.folder.empty() && (watch.folder.back() == L'\\' || watch.folder.back() == L'/')) {
      watch.folder.pop_back();
    }
    watch.directory =
        CreateFileW(watch.folder.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    watch.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (watch.directory == INVALID_HANDLE_VALUE || watch.event == nullptr || !Arm(watch)) {
      std::fwprintf(stderr, L"scanner: cannot watch %ls (error %lu)\n", watch.folder.c_str(),
                    GetLastError());
      return 3;
    }
    events.push_back(watch.event);
  }
  if (!options.ready.empty()) vlm::test::AppendUtf8Line(options.ready, L"ready\n");

  for (;;) {
    const DWORD signalled =
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
    if (signalled >= WAIT_OBJECT_0 + events.size()) return 4;
    Watch& watch = watches[signalled - WAIT_OBJECT_0];
    DWORD bytes = 0;
    const BOOL done = GetOverlappedResult(watch.directory, &watch.overlapped, &bytes, FALSE);
    ResetEvent(watch.event);
    if (done) Deliver(watch, bytes);
    if (!Arm(watch)) {
      std::fwprintf(stderr, L"scanner: watch of %ls ended (error %lu)\n", watch.folder.c_str(),
                    GetLastError());
      return 5;
    }
  }
}
