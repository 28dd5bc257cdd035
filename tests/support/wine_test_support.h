// Helpers shared by the Windows tests: where the test programs are, whether
// Wine is underneath, and throw-away folders.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vlm::test {

// A host path as Wine shows it: drive Z: is the host's root.
inline std::wstring HostPathToWindows(const std::string& unix_path) {
  std::wstring path = L"Z:";
  for (char c : unix_path) path.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(c));
  return path;
}

#ifdef VLM_TESTBIN_DIR
inline std::wstring TestProgramPath(const std::wstring& file_name) {
  return HostPathToWindows(VLM_TESTBIN_DIR) + L"\\" + file_name;
}
#endif

inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Makes `link` a symbolic link to the file `target`. Returns why it cannot,
// for the test to skip with, or an empty text once the link is there: under
// Wine CreateSymbolicLinkW creates nothing and a host link to a file shows as
// a plain file; Windows makes one only in developer mode or with the privilege.
inline std::string MakeFileLink(const std::wstring& link, const std::wstring& target) {
  if (RunningUnderWine()) {
    return "Wine creates no file symbolic links (CreateSymbolicLinkW makes nothing, host links "
           "to files look like plain files)";
  }
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "creating symbolic links needs developer mode or the privilege";
  }
  return std::string();
}

// Plain whole-file write and read for building and checking fixtures,
// independent of the helpers under test.
inline bool WriteTestFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                              &written, nullptr) &&
                                    written == bytes.size());
  CloseHandle(file);
  return ok;
}

inline bool ReadTestFile(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bytes.clear();
  char piece[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, piece, sizeof(piece), &got, nullptr) != FALSE) && got > 0) {
    bytes.append(piece, got);
  }
  CloseHandle(file);
  return ok;
}

// A new empty folder under the temporary folder, removed with its contents
// when the owner goes away.
// Running processes whose image name is `image_name` (letter case ignored);
// -1 when the process list cannot be read.
inline int CountProcesses(const std::wstring& image_name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image_name.c_str()) == 0) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The visible top-level windows that the process `process_id` owns now: what
// someone at the desktop could see (EnumWindows leaves out message-only
// windows; hidden ones, such as the unattended run's report window, are not
// counted).
inline int CountProcessWindows(DWORD process_id) {
  struct Count {
    DWORD process_id;
    int windows;
  } count = {process_id, 0};
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        auto* counted = reinterpret_cast<Count*>(context);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == counted->process_id && IsWindowVisible(window)) ++counted->windows;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&count));
  return count.windows;
}

// A killed process leaves the process list shortly after the kill returns.
inline bool NoProcessLeft(const std::wstring& image_name) {
  for (int i = 0; i < 200; ++i) {
    if (CountProcesses(image_name) == 0) return true;
    Sleep(25);
  }
  return false;
}

class TempDir {
 public:
  TempDir() {
    static std::atomic<unsigned> counter{0};
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, base);
    path_ = std::wstring(base) + L"vlm-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path_), ignored);
  }
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

// Sets an environment variable for this process and its children, and puts
// the old state back when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    std::vector<wchar_t> buffer(32768, L'\0');
    const DWORD n = GetEnvironmentVariableW(name, buffer.data(), 32768);
    had_ = n > 0 && n < 32768;
    if (had_) old_.assign(buffer.data(), n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableW(name_, had_ ? old_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  bool had_ = false;
  std::wstring old_;
};

// Holds `path` open for reading with `share` from now until `hold` has passed,
// as a real-time scanner holds a file it looks at. Wine enforces share modes
// between handles as Windows does.
class ScopedHold {
 public:
  ScopedHold(const std::wstring& path, DWORD share, std::chrono::milliseconds hold)
      : file_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)),
        release_([this, hold] {
          std::this_thread::sleep_for(hold);
          if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
        }) {}
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;
  ~ScopedHold() { release_.join(); }
  bool holding() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file_;
  std::thread release_;
};

}  // namespace vlm::test
