// Stand-in for the base product's setup program. The test build pins its
// digest and size, so it is the one setup program the installer accepts.
//
// It takes exactly the four silent per-user switches, in order, and exits 2
// on anything else. Then it lays out the base product as the real one does
// for the installer: <LocalAppData>\Programs\Velmora\Velmora.exe and the
// bundled python\python.exe, which is the bridge program (carried as resource
// 1) configured with the port in VLM_TEST_BRIDGE_PORT, so the Python step
// that follows reaches the host's real CPython.
//
// Each start appends "<own path>\t<arguments, tab-separated>" to the file
// named by VLM_TEST_BASE_SETUP_RECORD, or "<own path>.runs" without it (the
// installer runs a copy in its workspace, which is gone after the run).
// VLM_TEST_BASE_SETUP_MODE=exit2 or =hang makes this same file fail or never
// end, so failure tests need no second pinned program; =hold makes it wait
// until the file named by VLM_TEST_BASE_SETUP_RELEASE exists, then install.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "run_record.h"

namespace {

std::wstring Environment(const wchar_t* name) {
  wchar_t value[32768] = {};
  const DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

void Record(int argc, wchar_t** argv) {
  std::wstring line = vlm::test::OwnPath();
  for (int i = 1; i < argc; ++i) line += L"\t" + std::wstring(argv[i]);
  line += L"\n";
  std::wstring record = Environment(L"VLM_TEST_BASE_SETUP_RECORD");
  if (record.empty()) record = vlm::test::OwnPath() + L".runs";
  vlm::test::AppendUtf8Line(record, line);
}

bool WriteWhole(const std::wstring& path, const void* data, DWORD size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, data, size, &written, nullptr);
  CloseHandle(file);
  return ok && written == size;
}

bool WriteBridgeProgram(const std::wstring& path) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = found ? LoadResource(nullptr, found) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  return data != nullptr && WriteWhole(path, data, SizeofResource(nullptr, found));
}

std::wstring LocalAppData() {
  PWSTR folder = nullptr;
  std::wstring result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) result = folder;
  CoTaskMemFree(folder);
  return result;
}

int Install() {
  const std::wstring port = Environment(L"VLM_TEST_BRIDGE_PORT");
  const std::wstring local = LocalAppData();
  if (port.empty() || local.empty()) {
    std::fwprintf(stderr, L"base setup stand-in: no VLM_TEST_BRIDGE_PORT or LocalAppData\n");
    return 3;
  }
  const std::wstring programs = local + L"\\Programs";
  const std::wstring base = programs + L"\\Velmora";
  const std::wstring python = base + L"\\python";
  for (const std::wstring& folder : {programs, base, python}) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return 4;
    }
  }
  const std::string config = "port=" + std::string(port.begin(), port.end()) + "\ntool=python\n";
  if (!CopyFileW(vlm::test::OwnPath().c_str(), (base + L"\\Velmora.exe").c_str(), FALSE) ||
      !WriteBridgeProgram(python + L"\\python.exe") ||
      !WriteWhole(python + L"\\python.exe.bridge", config.data(),
                  static_cast<DWORD>(config.size()))) {
    return 5;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  Record(argc, argv);
  static const wchar_t* const kSwitches[] = {L"/VERYSILENT", L"/SUPPRESSMSGBOXES", L"/NORESTART",
                                             L"/CURRENTUSER"};
  if (argc != 5) return 2;
  for (int i = 0; i < 4; ++i) {
    if (std::wcscmp(argv[i + 1], kSwitches[i]) != 0) return 2;
  }
  const std::wstring mode = Environment(L"VLM_TEST_BASE_SETUP_MODE");
  if (mode == L"exit2") return 2;
  if (mode == L"hang") {
    for (;;) Sleep(INFINITE);
  }
  if (mode == L"hold") {
    const std::wstring release = Environment(L"VLM_TEST_BASE_SETUP_RELEASE");
    while (GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(50);
  }
  return Install();
}
