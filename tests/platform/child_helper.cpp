// A child for the runner tests. The first argument picks what it does:
//   echo            copy standard input to standard output
//   streams         one line on each output stream
//   exit N          end with exit code N without reading input
//   flood N         write N bytes to standard output
//   hang            never end
//   args ...        write every following argument as parsed by the C
//                   runtime, as UTF-8, each followed by a zero byte
//   grandchild MS   start "sleep MS" with the inherited standard handles,
//                   print its process id and end at once
//   input-holder MS the same, but the grandchild's output goes to NUL: it
//                   holds only the input pipe
//   grandchild-then-hang MS, input-holder-then-hang MS
//                   the same, then never end
//   sleep MS        wait MS milliseconds and end
//   set-event H     signal the event whose handle value is H (decimal); exit
//                   0 when that worked, 3 when H is no event of this process
//   touch FILE ...  create FILE and end
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

bool WriteAll(HANDLE out, const char* data, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    if (!WriteFile(out, data, length, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

bool WriteText(HANDLE out, const std::string& text) {
  return WriteAll(out, text.data(), static_cast<DWORD>(text.size()));
}

std::string ToUtf8(const wchar_t* text) {
  const int length = static_cast<int>(wcslen(text));
  if (length == 0) return std::string();
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &bytes[0], needed, nullptr, nullptr);
  return bytes;
}

int Echo() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof(buffer), &got, nullptr) || got == 0) return 0;
    if (!WriteAll(out, buffer, got)) return 2;
  }
}

int Flood(unsigned long long total) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string piece(65536, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  while (total > 0) {
    const DWORD length = static_cast<DWORD>(total < piece.size() ? total : piece.size());
    if (!WriteAll(out, piece.data(), length)) return 2;
    total -= length;
  }
  return 0;
}

int StartGrandchild(const wchar_t* sleep_ms, bool input_only) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" sleep " + sleep_ms;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE own_output = startup.hStdOutput;
  if (input_only) {
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return 3;
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    // Every inheritable handle is inherited, not only the standard ones.
    SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);
  }
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(self, &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info)) {
    return 3;
  }
  WriteText(own_output, std::to_string(info.dwProcessId));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"echo") return Echo();
  if (mode == L"streams") {
    WriteText(GetStdHandle(STD_OUTPUT_HANDLE), "to stdout\n");
    WriteText(GetStdHandle(STD_ERROR_HANDLE), "to stderr\n");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return static_cast<int>(wcstoul(argv[2], nullptr, 10));
  if (mode == L"flood" && argc > 2) return Flood(wcstoull(argv[2], nullptr, 10));
  if (mode == L"hang") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"args") {
    std::string report;
    for (int i = 2; i < argc; ++i) {
      report += ToUtf8(argv[i]);
      report.push_back('\0');
    }
    return WriteText(GetStdHandle(STD_OUTPUT_HANDLE), report) ? 0 : 2;
  }
  if (mode == L"grandchild" && argc > 2) return StartGrandchild(argv[2], false);
  if (mode == L"input-holder" && argc > 2) return StartGrandchild(argv[2], true);
  if ((mode == L"grandchild-then-hang" || mode == L"input-holder-then-hang") && argc > 2) {
    if (StartGrandchild(argv[2], mode == L"input-holder-then-hang") != 0) return 3;
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"set-event" && argc > 2) {
    const auto value = static_cast<std::uintptr_t>(wcstoull(argv[2], nullptr, 10));
    return SetEvent(reinterpret_cast<HANDLE>(value)) ? 0 : 3;
  }
  if (mode == L"touch" && argc > 2) {
    HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    CloseHandle(file);
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    Sleep(wcstoul(argv[2], nullptr, 10));
    return 0;
  }
  return 100;
}
