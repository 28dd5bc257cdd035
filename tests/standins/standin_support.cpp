#include "standin_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wine_test_support.h"

namespace vlm::test {
namespace {

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Returns an empty string when there is no separator, which CreateParents takes as nothing to
// create. "C:\a\b" gives "C:\a".
std::wstring Parent(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

std::uint16_t BridgeHostPort() {
  wchar_t value[32] = {};
  const DWORD n = GetEnvironmentVariableW(L"VLM_TEST_BRIDGE_PORT", value, 32);
  // A result of 32 or more is the size the value would need; nothing usable was copied then.
  if (n == 0 || n >= 32) return 0;
  return static_cast<std::uint16_t>(std::wcstoul(value, nullptr, 10));
}

BridgeReply RunOnHost(const std::string& tool, const std::vector<std::wstring>& arguments,
                      const std::string& input) {
  return CallBridgeHost(BridgeHostPort(), tool, std::string(), MapArguments(arguments), input);
}

StandinSet::~StandinSet() {
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    RunOnHost("unlink", {*it});
  }
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    DeleteFileW(it->c_str());
    // Results are ignored because ".bridge" exists only for installs with a tool and ".runs" only
    // after a start.
    DeleteFileW((*it + L".bridge").c_str());
    DeleteFileW((*it + L".runs").c_str());
  }
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(std::filesystem::path(*it), ignored);
  }
}

bool StandinSet::CreateParents(const std::wstring& path) {
  const std::wstring parent = Parent(path);
  if (parent.empty() || Exists(parent)) return true;
  return MakeDirectory(parent);
}

// Recurses with CreateParents up to the first folder that exists. With only C:\a present, C:\a\b\c
// records C:\a\b, then C:\a\b\c. Folders that were already there are never recorded, so the
// destructor leaves them alone.
bool StandinSet::MakeDirectory(const std::wstring& path) {
  if (Exists(path)) return true;
  if (!CreateParents(path)) return false;
  if (!CreateDirectoryW(path.c_str(), nullptr)) return false;
  directories_.push_back(path);
  return true;
}

bool StandinSet::Install(const std::wstring& program, const std::wstring& destination,
                         const std::string& tool) {
  if (!CreateParents(destination)) return false;
  if (!CopyFileW(TestProgramPath(program).c_str(), destination.c_str(), FALSE)) return false;
  files_.push_back(destination);
  // Records left by an earlier run would otherwise be counted as starts of this copy.
  DeleteFileW((destination + L".runs").c_str());
  if (!tool.empty()) {
    std::ofstream config(std::filesystem::path(destination + L".bridge"), std::ios::binary);
    config << "port=" << BridgeHostPort() << "\ntool=" << tool << "\n";
    if (!config) return false;
  }
  return true;
}

bool StandinSet::HostSymlink(const std::wstring& target, const std::wstring& link) {
  if (!CreateParents(link)) return false;
  const BridgeReply reply = RunOnHost("symlink", {target, link});
  if (!reply.ran || reply.exit_code != 0) return false;
  links_.push_back(link);
  return true;
}

bool StandinSet::WriteFile(const std::wstring& path, const std::string& content) {
  if (!CreateParents(path)) return false;
  std::ofstream file(std::filesystem::path(path), std::ios::binary);
  file << content;
  if (!file) return false;
  files_.push_back(path);
  return true;
}

std::vector<std::vector<std::string>> RunArguments(const std::wstring& installed) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream file(std::filesystem::path(installed + L".runs"), std::ios::binary);
  std::string line;
  while (std::getline(file, line)) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // An empty line is a start without arguments and still counts as a run, with an empty list.
    // "a<TAB><TAB>b" gives three arguments, the middle one empty.
    if (!line.empty()) {
      while (true) {
        const std::size_t tab = line.find('\t', start);
        arguments.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
    }
    runs.push_back(arguments);
  }
  return runs;
}

int RunCount(const std::wstring& installed) {
  return static_cast<int>(RunArguments(installed).size());
}

void ResetRuns(const std::wstring& installed) { DeleteFileW((installed + L".runs").c_str()); }

std::vector<std::wstring> ListNames(const std::wstring& folder, const std::wstring& prefix) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.emplace_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH, buffer);
  std::wstring path(buffer, n);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

ScopedPathAndDirectory::ScopedPathAndDirectory() {
  std::vector<wchar_t> buffer(32768, L'\0');
  const DWORD n = GetEnvironmentVariableW(L"PATH", buffer.data(), 32768);
  // Zero comes back for an empty PATH as well as an absent one; the error code tells them apart.
  had_path_ = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  path_.assign(buffer.data(), n < 32768 ? n : 0);
  const DWORD m = GetCurrentDirectoryW(32768, buffer.data());
  directory_.assign(buffer.data(), m < 32768 ? m : 0);
}

ScopedPathAndDirectory::~ScopedPathAndDirectory() {
  // A null value deletes the variable, so a PATH that was absent does not come back as an empty
  // one.
  SetEnvironmentVariableW(L"PATH", had_path_ ? path_.c_str() : nullptr);
  if (!directory_.empty()) SetCurrentDirectoryW(directory_.c_str());
}

void ScopedPathAndDirectory::SetPath(const std::wstring& value) {
  SetEnvironmentVariableW(L"PATH", value.c_str());
}

void ScopedPathAndDirectory::RemovePath() { SetEnvironmentVariableW(L"PATH", nullptr); }

bool ScopedPathAndDirectory::SetDirectory(const std::wstring& path) {
  return SetCurrentDirectoryW(path.c_str()) != FALSE;
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool SetLiveRoutes(const std::string& routes_json) {
  const char* bed = std::getenv("VLM_NETBED_DIR");
  if (bed == nullptr) return false;
  const std::wstring file = HostPathToWindows(bed) + L"\\routes.json";
  // The temporary file lies in the same folder, so the move is a rename within one volume and a
  // reader never meets half-written routes.
  const std::wstring temporary = file + L".tmp";
  return WriteTestFile(temporary, routes_json) &&
         MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace vlm::test
