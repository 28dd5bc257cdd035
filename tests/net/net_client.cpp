// Drives the HTTPS transport from a batch file so that a Python test can run
// many cases against the stand-in services in one Wine launch. One command per
// line, fields separated by tabs, UTF-8:
//   download URL OUTPUT MAX_BYTES ALLOW_RELEASE_HOSTS PINNED_SIZE [FAKE_CODES]
//            (its answer also gives the runs of bytes told in order from byte
//            0, and the SHA-256 of the last run)
//   download-progress URL OUTPUT MAX_BYTES ALLOW_RELEASE_HOSTS PINNED_SIZE
//            (as download, reporting progress the way the install stages do,
//            to a window of this process that counts the messages)
//   download-kept URL OUTPUT MAX_BYTES ALLOW_RELEASE_HOSTS PINNED_SIZE KEEP_MS
//            (as download, keeping its partial: its second record takes
//            KEEP_MS to write, like a slow disk (the first comes with the
//            first bytes, before the file is cut); the answer counts the
//            progress reports that came while that record was written, and
//            gives what the download says its file holds at the end)
//   post     URL BODY_FILE [FAKE_CODES]
//   session  TLS12_ONLY
//   limits   RECEIVE_TIMEOUT_MS MIN_BYTES_PER_WINDOW [SEND_WAIT_MS
//            [FIRST_RETRY_WAIT_MS]] (the wait limits of every later request,
//            API and download alike; an empty SEND_WAIT_MS and the rest stay
//            as built)
//   memory   (peak working set and peak private bytes of this process)
//   threads  (the threads of this process now)
//   seams    LATE_SPLIT_WAIT_MS THREAD_STARTS_ALLOWED (the downloader's test
//            seams for every later download; -1 thread starts: no limit)
// FAKE_CODES is a comma-separated list of Windows error codes that the
// request-sending step returns in turn instead of talking to the server; a 0
// in the list (and every attempt after the list) does the real exchange. A
// download's code may be followed by "/" and a time in ms that the step
// spends sending before it returns the code.
// Each command prints one JSON line.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "install/download_progress.h"
#include "messages/worker_protocol.h"
#include "net/download.h"
#include "net/json_api.h"
#include "net/secure_session.h"
#include "net/wait_limits.h"
#include "support/posted_progress.h"
#include "trust/sha256.h"

namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
  return wide;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      static_cast<void>(std::snprintf(escaped, sizeof(escaped), "\\u%04x", c));  // always fits
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream stream(text);
  while (std::getline(stream, field, separator)) fields.push_back(field);
  return fields;
}

// Scripted results of the request-sending step for the current command.
struct FakeCode {
  std::uint32_t code;
  DWORD sending_ms;
};
std::vector<FakeCode> g_fake_codes;
size_t g_next_fake = 0;
std::string g_attempts;  // JSON array items
// The retries a download announced, as [kept, total, number] items.
std::string g_retries;
// The downloader's test seams for every later download.
std::uint32_t g_late_split_wait_ms = 0;
int g_thread_starts_allowed = -1;

void LoadFakeCodes(const std::vector<std::string>& fields, size_t index) {
  g_fake_codes.clear();
  g_next_fake = 0;
  g_attempts.clear();
  g_retries.clear();
  if (fields.size() <= index || fields[index].empty()) return;
  for (const std::string& item : Split(fields[index], ',')) {
    char* rest = nullptr;
    const auto code = static_cast<std::uint32_t>(std::strtoul(item.c_str(), &rest, 10));
    const auto sending_ms =
        static_cast<DWORD>(*rest == '/' ? std::strtoul(rest + 1, nullptr, 10) : 0);
    g_fake_codes.push_back({code, sending_ms});
  }
}

FakeCode NextFakeCode() {
  return g_next_fake < g_fake_codes.size() ? g_fake_codes[g_next_fake++] : FakeCode{0, 0};
}

void RecordRetry(std::uint64_t kept, std::uint64_t total, int retry) {
  if (!g_retries.empty()) g_retries += ",";
  g_retries +=
      "[" + std::to_string(kept) + "," + std::to_string(total) + "," + std::to_string(retry) + "]";
}

void RecordAttempt(const std::string& item) {
  if (!g_attempts.empty()) g_attempts += ",";
  g_attempts += item;
}

std::uint32_t ScriptedExchange(void* request, vlm::RequestWatch& watch, bool tls12_only) {
  const FakeCode fake = NextFakeCode();
  const std::uint32_t code = fake.code;
  if (code != 0) Sleep(fake.sending_ms);
  const std::uint32_t result = code != 0 ? code : vlm::SendGetRequest(request, watch, tls12_only);
  RecordAttempt("{\"fake\":" + std::to_string(code) + ",\"tls12_only\":" +
                (tls12_only ? "true" : "false") + ",\"result\":" + std::to_string(result) + "}");
  return result;
}

bool ScriptedPostAttempt(const vlm::HttpsUrlParts& parts, const std::string& body, bool tls12_only,
                         std::uint32_t& status_code, std::string& response_body,
                         std::string& error_text, std::uint32_t& last_error) {
  const std::uint32_t code = NextFakeCode().code;
  RecordAttempt("{\"fake\":" + std::to_string(code) +
                ",\"tls12_only\":" + (tls12_only ? "true" : "false") + "}");
  if (code == 0) {
    return vlm::PostJsonAttempt(parts, body, tls12_only, status_code, response_body, error_text,
                                last_error);
  }
  last_error = code;
  error_text = "scripted failure (err=" + std::to_string(code) + ")";
  return false;
}

std::string FileFacts(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return "\"file_exists\":false";
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return "\"file_exists\":true,\"file_size\":" + std::to_string(size);
}

double MillisecondsSince(const LARGE_INTEGER& start) {
  LARGE_INTEGER frequency, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&end);
  return 1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
         static_cast<double>(frequency.QuadPart);
}

// A kept download whose second record is slow to write: the progress reports
// that other ranges make meanwhile, counted from their own threads.
struct SlowKeep {
  CRITICAL_SECTION lock;
  DWORD keep_ms = 0;
  bool keeping = false;
  int progress_while_keeping = 0;
  int records = 0;
};

std::string RunKeptDownload(const std::vector<std::string>& f) {
  if (f.size() < 7) return "{\"bad_command\":true}";
  auto slow = std::make_shared<SlowKeep>();
  InitializeCriticalSection(&slow->lock);
  slow->keep_ms = static_cast<DWORD>(std::strtoul(f[6].c_str(), nullptr, 10));
  vlm::DownloadJob job;
  job.url = Wide(f[1]);
  job.output_path = Wide(f[2]);
  job.max_bytes = std::strtoull(f[3].c_str(), nullptr, 10);
  job.allow_release_hosts = f[4] == "1";
  job.pinned_size = std::strtoull(f[5].c_str(), nullptr, 10);
  vlm::PartialDownload partial;
  job.partial = &partial;
  job.progress = [slow](std::uint64_t, std::uint64_t) {
    EnterCriticalSection(&slow->lock);
    if (slow->keeping) ++slow->progress_while_keeping;
    LeaveCriticalSection(&slow->lock);
  };
  job.keep = [slow](const vlm::PartialDownload&) {
    EnterCriticalSection(&slow->lock);
    const bool slow_one = ++slow->records == 2;
    slow->keeping = slow_one;
    LeaveCriticalSection(&slow->lock);
    if (!slow_one) return;
    Sleep(slow->keep_ms);
    EnterCriticalSection(&slow->lock);
    slow->keeping = false;
    LeaveCriticalSection(&slow->lock);
  };
  std::string error_text = "(untouched)";
  const bool ok = vlm::DownloadHttpsFile(job, error_text);
  EnterCriticalSection(&slow->lock);
  std::string counts =
      ",\"records\":" + std::to_string(slow->records) +
      ",\"progress_while_keeping\":" + std::to_string(slow->progress_while_keeping);
  LeaveCriticalSection(&slow->lock);
  counts += ",\"held_total\":" + std::to_string(partial.total) + ",\"held\":[";
  for (std::size_t i = 0; i < partial.complete.size(); ++i) {
    counts += (i == 0 ? "[" : ",[") + std::to_string(partial.complete[i].begin) + "," +
              std::to_string(partial.complete[i].end) + "]";
  }
  counts += "]";
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"error_text\":" + JsonString(error_text) + "," + FileFacts(job.output_path) + counts +
         "}";
}

// What a download told of its bytes in order: each run as [begin, end), a
// new run whenever a piece does not follow the one before, and the SHA-256
// of the last run, grown as the install stage grows its digest.
struct InOrderRuns {
  std::string runs;  // JSON array items
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool any = false;
  vlm::Sha256Stream digest;
};

void CloseRun(InOrderRuns& told) {
  if (!told.any) return;
  if (!told.runs.empty()) told.runs += ",";
  told.runs += "[" + std::to_string(told.begin) + "," + std::to_string(told.end) + "]";
}

void TellInOrder(InOrderRuns& told, std::uint64_t offset, const unsigned char* data,
                 std::uint32_t size) {
  if (!told.any || offset != told.end) {
    CloseRun(told);
    told.any = true;
    told.begin = offset;
    told.end = offset;
    vlm::StartSha256(told.digest);
  }
  told.end += size;
  vlm::AddToSha256(told.digest, data, size);
}

std::string InOrderFacts(InOrderRuns& told) {
  CloseRun(told);
  std::string hex;
  if (told.any) vlm::FinishSha256Hex(told.digest, hex);
  return ",\"in_order\":[" + told.runs + "],\"in_order_sha256\":\"" + hex + "\"";
}

std::string RunDownload(const std::vector<std::string>& f, bool with_progress) {
  if (f.size() < 6) return "{\"bad_command\":true}";
  const std::wstring output = Wide(f[2]);
  const unsigned long long max_bytes = std::strtoull(f[3].c_str(), nullptr, 10);
  const bool allow = f[4] == "1";
  const unsigned long long pinned = std::strtoull(f[5].c_str(), nullptr, 10);
  LoadFakeCodes(f, 6);
  std::string error_text = "(untouched)";
  HWND window = nullptr;
  if (with_progress) {
    window =
        CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    vlm::SetMainWindowHandle(window);
  }
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  vlm::DownloadJob job;
  job.url = Wide(f[1]);
  job.output_path = output;
  job.max_bytes = max_bytes;
  job.allow_release_hosts = allow;
  job.pinned_size = pinned;
  if (with_progress) job.progress = vlm::StageDownloadReporting(70, 78, L"bench", pinned).progress;
  job.retry = [](std::uint64_t kept, std::uint64_t total, int retry, std::uint32_t) {
    RecordRetry(kept, total, retry);
  };
  if (f.size() > 6) job.exchange = ScriptedExchange;
  job.late_split_wait_ms = g_late_split_wait_ms;
  job.thread_starts_allowed = g_thread_starts_allowed;
  InOrderRuns told;
  job.in_order = [&told](std::uint64_t offset, const unsigned char* data, std::uint32_t size) {
    TellInOrder(told, offset, data, size);
  };
  const bool ok = vlm::DownloadHttpsFile(job, error_text);
  const double elapsed_ms = MillisecondsSince(start);
  std::string progress;
  if (window != nullptr) {
    progress = ",\"progress_messages\":" + std::to_string(vlm::test::DrainProgressMessages());
    vlm::SetMainWindowHandle(nullptr);
    DestroyWindow(window);
  }
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"error_text\":" + JsonString(error_text) + "," + FileFacts(output) +
         ",\"elapsed_ms\":" + std::to_string(elapsed_ms) + progress + InOrderFacts(told) +
         ",\"attempts\":[" + g_attempts + "],\"retries\":[" + g_retries + "]}";
}

std::string RunPost(const std::vector<std::string>& f) {
  if (f.size() < 3) return "{\"bad_command\":true}";
  std::ifstream in(Wide(f[2]).c_str(), std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadFakeCodes(f, 3);
  std::uint32_t status = 0;
  std::string response = "(untouched)";
  std::string error_text = "(untouched)";
  LARGE_INTEGER start;
  QueryPerformanceCounter(&start);
  const bool ok = vlm::PostJson(Wide(f[1]), body, status, response, error_text,
                                f.size() > 3 ? ScriptedPostAttempt : vlm::PostJsonAttempt);
  const double elapsed_ms = MillisecondsSince(start);
  return std::string("{\"ok\":") + (ok ? "true" : "false") +
         ",\"status\":" + std::to_string(status) + ",\"error_text\":" + JsonString(error_text) +
         ",\"elapsed_ms\":" + std::to_string(elapsed_ms) +
         ",\"body_size\":" + std::to_string(response.size()) + ",\"body_hex\":\"" +
         (response.size() <= 4096 ? Hex(response) : std::string()) + "\",\"attempts\":[" +
         g_attempts + "]}";
}

std::string RunSession(const std::vector<std::string>& f) {
  if (f.size() < 2) return "{\"bad_command\":true}";
  std::string error_text = "(untouched)";
  bool used_tls12_only = false;
  vlm::UniqueWinHttpHandle session =
      vlm::OpenSecureSession(f[1] == "1", 10000, error_text, &used_tls12_only);
  return std::string("{\"ok\":") + (session ? "true" : "false") +
         ",\"used_tls12_only\":" + (used_tls12_only ? "true" : "false") +
         ",\"error_text\":" + JsonString(error_text) + "}";
}

std::string RunLimits(const std::vector<std::string>& f) {
  if (f.size() < 3) return "{\"bad_command\":true}";
  vlm::TransportWaitLimits limits = vlm::CurrentWaitLimits();
  for (vlm::RequestWaitLimits* request : {&limits.api, &limits.download}) {
    request->receive_timeout_ms =
        static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    request->min_bytes_per_window =
        static_cast<std::uint32_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    if (f.size() > 3 && !f[3].empty()) {
      request->send_wait_ms = static_cast<std::uint32_t>(std::strtoul(f[3].c_str(), nullptr, 10));
    }
    if (f.size() > 4) {
      request->first_retry_wait_ms =
          static_cast<std::uint32_t>(std::strtoul(f[4].c_str(), nullptr, 10));
    }
  }
  vlm::ReplaceWaitLimits(limits);
  return "{\"ok\":true}";
}

std::string RunSeams(const std::vector<std::string>& f) {
  if (f.size() < 3) return "{\"bad_command\":true}";
  g_late_split_wait_ms = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
  g_thread_starts_allowed = static_cast<int>(std::strtol(f[2].c_str(), nullptr, 10));
  return "{\"ok\":true}";
}

std::string RunThreads() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return "{\"ok\":false}";
  int count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return "{\"ok\":true,\"threads\":" + std::to_string(count) + "}";
}

std::string RunMemory() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    return "{\"ok\":false}";
  }
  return "{\"ok\":true,\"peak_working_set\":" + std::to_string(counters.PeakWorkingSetSize) +
         ",\"peak_pagefile_usage\":" + std::to_string(counters.PeakPagefileUsage) + "}";
}

// A harness on a pipe answers every result line with one line of its own once
// it has collected the stand-ins' events for it; waiting for that answer keeps
// the next command's traffic out of this one's events. Without a pipe (a
// console, no input) there is nobody to wait for.
void WaitForHarness() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_PIPE) return;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: net_client COMMAND_FILE\n");
    return 2;
  }
  std::ifstream commands(argv[1], std::ios::binary);
  if (!commands) {
    std::fprintf(stderr, "cannot read the command file\n");
    return 2;
  }
  std::string line;
  while (std::getline(commands, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> fields = Split(line, '\t');
    std::string result;
    if (fields[0] == "download" || fields[0] == "download-progress") {
      result = RunDownload(fields, fields[0] == "download-progress");
    } else if (fields[0] == "download-kept") {
      result = RunKeptDownload(fields);
    } else if (fields[0] == "post") {
      result = RunPost(fields);
    } else if (fields[0] == "session") {
      result = RunSession(fields);
    } else if (fields[0] == "limits") {
      result = RunLimits(fields);
    } else if (fields[0] == "seams") {
      result = RunSeams(fields);
    } else if (fields[0] == "threads") {
      result = RunThreads();
    } else if (fields[0] == "memory") {
      result = RunMemory();
    } else {
      result = "{\"bad_command\":true}";
    }
    std::printf("%s\n", result.c_str());
    std::fflush(stdout);
    WaitForHarness();
  }
  return 0;
}
