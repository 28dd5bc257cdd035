// A console-less Windows parent for the self-test: a GUI-subsystem program
// that gives up any console it may have, starts a program with the standard
// handles chosen on its command line, watches for windows of that process
// while it runs, and writes what it saw as one JSON line to a result file.
//
//   vlm_selftest_launcher.exe STDOUT_MODE OUT_FILE ERR_FILE RESULT_FILE PROGRAM [ARGS...]
//
// STDOUT_MODE: "file" (OUT_FILE), "null" (no handle), "invalid"
// (INVALID_HANDLE_VALUE) or "broken-pipe" (a pipe whose read end is closed
// before the program starts). Standard error always goes to ERR_FILE, and
// standard input is empty. VLM_TEST_LAUNCHER_LIMIT_MS, when set, replaces the
// time after which the program is ended ("timed_out"), for a test whose
// program must end at once and would otherwise wait in a window.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/quote_argument.h"
#include "support/wine_test_support.h"

namespace {

// Long enough for a whole unattended installation (tests/app/test_unattended.py).
constexpr DWORD kLimitMs = 600000;

DWORD LimitMs() {
  wchar_t text[16] = {};
  const DWORD length = GetEnvironmentVariableW(L"VLM_TEST_LAUNCHER_LIMIT_MS", text, 16);
  if (length == 0 || length >= 16) return kLimitMs;
  const unsigned long value = wcstoul(text, nullptr, 10);
  return value != 0 ? static_cast<DWORD>(value) : kLimitMs;
}

HANDLE CreateInheritable(const wchar_t* path) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  FreeConsole();  // the program must find no parent console to attach to
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 6) return 2;
  const std::wstring mode = argv[1];
  const wchar_t* result_path = argv[4];
  std::wstring command_line =
      vlm::BuildWindowsCommandLine(argv[5], std::vector<std::wstring>(argv + 6, argv + argc));

  HANDLE out = nullptr;
  HANDLE pipe_read = nullptr;
  if (mode == L"file") {
    out = CreateInheritable(argv[2]);
    if (out == INVALID_HANDLE_VALUE) return 3;
  } else if (mode == L"invalid") {
    out = INVALID_HANDLE_VALUE;
  } else if (mode == L"broken-pipe") {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    if (!CreatePipe(&pipe_read, &out, &inherit, 0)) return 3;
    CloseHandle(pipe_read);
  } else if (mode != L"null") {
    return 2;
  }
  HANDLE err = CreateInheritable(argv[3]);
  if (err == INVALID_HANDLE_VALUE) return 3;

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(L'\0');
  const ULONGLONG started = GetTickCount64();
  if (!CreateProcessW(argv[5], writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    vlm::test::WriteTestFile(
        result_path, "{\"started\":false,\"error\":" + std::to_string(GetLastError()) + "}\n");
    return 4;
  }
  CloseHandle(process.hThread);
  // Our copies go, so that only the child holds the files and the pipe.
  if (out != nullptr && out != INVALID_HANDLE_VALUE) CloseHandle(out);
  CloseHandle(err);

  const DWORD limit_ms = LimitMs();
  int most_windows = 0;
  bool timed_out = false;
  while (WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT) {
    most_windows = std::max(most_windows, vlm::test::CountProcessWindows(process.dwProcessId));
    if (GetTickCount64() - started > limit_ms) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
      timed_out = true;
      break;
    }
  }
  const ULONGLONG elapsed = GetTickCount64() - started;
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  vlm::test::WriteTestFile(
      result_path, "{\"started\":true,\"timed_out\":" + std::string(timed_out ? "true" : "false") +
                       ",\"exit_code\":" + std::to_string(code) +
                       ",\"elapsed_ms\":" + std::to_string(elapsed) +
                       ",\"windows\":" + std::to_string(most_windows) + "}\n");
  LocalFree(argv);
  return 0;
}
