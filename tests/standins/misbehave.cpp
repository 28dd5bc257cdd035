// Misbehaving stand-ins, one program per mode (VLM_STANDIN_MODE):
//   1 exits 0 whatever it is given; 2 exits 1 whatever it is given;
//   3 never ends; 4 a "Python 3.8": answers --version, fails everything else
//   with exit code 1, as the 3.9 version probe does; 5 writes "stdout text"
//   to standard output and then "stderr text" to standard error, and exits 1;
//   6 writes the same and never ends.
#include <windows.h>

#include <cwchar>

#include "run_record.h"

namespace {

// Standard output first: a caller that joins standard error first shows the
// order it chose, not the order of writing.
[[maybe_unused]] void WriteBothStreams() {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "stdout text", 11, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "stderr text", 11, &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  vlm::test::AppendRunRecord(argc, argv);
#if VLM_STANDIN_MODE == 1
  return 0;
#elif VLM_STANDIN_MODE == 2
  return 1;
#elif VLM_STANDIN_MODE == 3
  for (;;) Sleep(INFINITE);
#elif VLM_STANDIN_MODE == 4
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--version") == 0 || std::wcscmp(argv[i], L"-V") == 0) {
      DWORD written = 0;
      WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "Python 3.8.10\r\n", 15, &written, nullptr);
      return 0;
    }
  }
  return 1;
#elif VLM_STANDIN_MODE == 5
  WriteBothStreams();
  return 1;
#elif VLM_STANDIN_MODE == 6
  WriteBothStreams();
  for (;;) Sleep(INFINITE);
#else
#error "VLM_STANDIN_MODE must be 1 to 6"
#endif
}
