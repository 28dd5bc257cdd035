// A console for the unattended run: a GUI-subsystem program that gives up any
// console it may have, makes a console of its own and starts a program that
// inherits no standard handles (so it finds the console only by attaching to
// its parent's). When WATCH_FILE first holds WATCH_TEXT (UTF-8), it presses
// Ctrl+C and then Ctrl+Break in the console (key events into its input) and
// then writes RESULT_FILE.pressed. Wine 8 turns neither those keys nor
// GenerateConsoleCtrlEvent into control events for the console's processes
// (measured: a ping in the same console runs on), so under Wine it presses
// nothing and writes "wine" into that file at once. It counts the windows of the
// process while it runs and writes one JSON line to RESULT_FILE: the exit
// code, the window count, whether the signals went out, and the console's
// rows (each without trailing blanks, UTF-8 in hex, joined by "\n").
//
//   console_parent.exe RESULT_FILE WATCH_FILE WATCH_TEXT PROGRAM [ARGS...]
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/quote_argument.h"
#include "support/wine_test_support.h"

namespace {

constexpr DWORD kLimitMs = 600000;
constexpr SHORT kColumns = 400;
constexpr SHORT kRows = 1000;

std::string ReadAll(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// The rows written so far, up to the cursor's.
std::string ScreenRows(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!GetConsoleScreenBufferInfo(screen, &info)) return std::string();
  std::string rows;
  std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), {0, y}, &read);
    std::wstring text = row.substr(0, read);
    text.erase(text.find_last_not_of(L' ') + 1);
    if (y > 0) rows.push_back('\n');
    rows += Utf8(text);
  }
  return rows;
}

// The key as a user presses it, with Ctrl held: the console turns Ctrl+C and
// Ctrl+Break (VK_CANCEL) into control events for every process attached to it.
bool PressControlKey(HANDLE input, WORD virtual_key, wchar_t character) {
  INPUT_RECORD records[2] = {};
  for (int i = 0; i < 2; ++i) {
    records[i].EventType = KEY_EVENT;
    KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
    key.bKeyDown = i == 0;
    key.wRepeatCount = 1;
    key.wVirtualKeyCode = virtual_key;
    key.uChar.UnicodeChar = character;
    key.dwControlKeyState = LEFT_CTRL_PRESSED;
  }
  DWORD written = 0;
  return WriteConsoleInputW(input, records, 2, &written) != FALSE && written == 2;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 5) return 2;
  const wchar_t* result_path = argv[1];
  const wchar_t* watch_path = argv[2];
  const std::string watch_text = Utf8(argv[3]);
  std::wstring command_line =
      vlm::BuildWindowsCommandLine(argv[4], std::vector<std::wstring>(argv + 5, argv + argc));

  if (!AllocConsole()) return 3;
  SetConsoleCtrlHandler(nullptr, TRUE);  // the signals are for the child
  HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return 3;
  SetConsoleScreenBufferSize(screen, {kColumns, kRows});  // wide enough for every line
  HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return 3;

  // No standard handles at all, as a GUI program started from an interactive
  // prompt has them on Windows (Wine would otherwise hand it the console's).
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION process = {};
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(L'\0');
  if (!CreateProcessW(argv[4], writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    vlm::test::WriteTestFile(
        result_path, "{\"started\":false,\"error\":" + std::to_string(GetLastError()) + "}\n");
    return 4;
  }
  CloseHandle(process.hThread);

  const ULONGLONG started = GetTickCount64();
  int most_windows = 0;
  bool signalled = false;
  bool watching = true;
  const bool under_wine = vlm::test::RunningUnderWine();
  const std::wstring pressed_path = std::wstring(result_path) + L".pressed";
  bool timed_out = false;
  while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
    most_windows = std::max(most_windows, vlm::test::CountProcessWindows(process.dwProcessId));
    if (watching && !signalled && ReadAll(watch_path).find(watch_text) != std::string::npos) {
      if (under_wine) {
        vlm::test::WriteTestFile(pressed_path, "wine");
        watching = false;
      } else {
        signalled =
            PressControlKey(input, 'C', L'\x03') && PressControlKey(input, VK_CANCEL, L'\x03');
        if (!signalled) break;
        vlm::test::WriteTestFile(pressed_path, "pressed");
      }
    }
    if (GetTickCount64() - started > kLimitMs) {
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
      timed_out = true;
      break;
    }
  }
  WaitForSingleObject(process.hProcess, kLimitMs);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  vlm::test::WriteTestFile(
      result_path, "{\"started\":true,\"timed_out\":" + std::string(timed_out ? "true" : "false") +
                       ",\"exit_code\":" + std::to_string(code) +
                       ",\"windows\":" + std::to_string(most_windows) +
                       ",\"signalled\":" + std::string(signalled ? "true" : "false") +
                       ",\"wine\":" + std::string(under_wine ? "true" : "false") +
                       ",\"screen\":\"" + Hex(ScreenRows(screen)) + "\"}\n");
  CloseHandle(input);
  CloseHandle(screen);
  LocalFree(argv);
  return 0;
}
