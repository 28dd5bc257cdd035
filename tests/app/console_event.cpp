// The console control event that the system sends when a console is closed
// (or the session ends), delivered to a running program, and then the end the
// system gives it a few seconds later:
//
//   console_event.exe IMAGE_NAME EVENT END_AFTER_MS
//
// finds the one running process of that image name, starts a thread in it at
// kernelbase's CtrlRoutine with EVENT as its parameter (CTRL_CLOSE_EVENT 2):
// the process's registered handlers run as when Windows sends the event, also
// under Wine 8, which delivers none of its own. After END_AFTER_MS it ends the
// process as the system does (exit code STATUS_CONTROL_C_EXIT); END_AFTER_MS
// "-" waits only until the handlers have run (a Ctrl+C the program answers)
// and leaves the process running. Prints one
// JSON line: how many processes were found, whether the event went out and
// whether the process was ended.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/handles.h"

namespace {

constexpr DWORD kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

int FindProcess(const std::wstring& image_name, DWORD& found) {
  const vlm::UniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return -1;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (_wcsicmp(entry.szExeFile, image_name.c_str()) == 0) {
      found = entry.th32ProcessID;
      ++count;
    }
  }
  return count;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  DWORD pid = 0;
  const int count = FindProcess(argv[1], pid);
  bool delivered = false;
  bool ended = false;
  if (count == 1) {
    const vlm::UniqueHandle process(
        OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                        PROCESS_VM_WRITE | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE,
                    FALSE, pid));
    // kernelbase lies at the same address in every process of the session.
    // Through void*: the export's type is not the thread routine's.
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (process && routine != nullptr) {
      const vlm::UniqueHandle thread(CreateRemoteThread(
          process.get(), nullptr, 0, routine,
          reinterpret_cast<void*>(static_cast<std::uintptr_t>(_wtoi(argv[2]))), 0, nullptr));
      delivered = static_cast<bool>(thread);
      const DWORD end_after = static_cast<DWORD>(_wtoi(argv[3]));
      if (delivered && std::wcscmp(argv[3], L"-") == 0) {
        WaitForSingleObject(thread.get(), 10000);  // the handlers have run; the process goes on
      } else if (delivered && WaitForSingleObject(process.get(), end_after) == WAIT_TIMEOUT) {
        ended = TerminateProcess(process.get(), kControlCExit) != FALSE;
        WaitForSingleObject(process.get(), 10000);
      }
    }
  }
  std::printf("{\"found\": %d, \"delivered\": %s, \"ended\": %s}\n", count,
              delivered ? "true" : "false", ended ? "true" : "false");
  return 0;
}
