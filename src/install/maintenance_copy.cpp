#include "install/maintenance_copy.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "messages/worker_protocol.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/fresh_file.h"
#include "platform/handles.h"
#include "platform/held_files.h"
#include "platform/run_lock.h"
#include "platform/security.h"
#include "platform/system_facts.h"

namespace vlm {
namespace {

constexpr wchar_t kCopyName[] = L"Velmora-Veridod-Installer.exe";

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
  const UniqueFileHandle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && GetFileInformationByHandle(file.get(), &info) != FALSE;
}

constexpr DWORD kPiece = 65536;

bool Rewind(HANDLE file) {
  LARGE_INTEGER start = {};
  return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != FALSE;
}

// Copies `source` from its start into `target`; false on a failed read or a
// failed or short write.
bool CopyFromStart(HANDLE source, HANDLE target, std::uint64_t& bytes) {
  if (!Rewind(source)) return false;
  std::vector<unsigned char> buffer(kPiece);
  bytes = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), kPiece, &got, nullptr)) return false;
    if (got == 0) return true;  // end of file
    DWORD written = 0;
    if (!WriteFile(target, buffer.data(), got, &written, nullptr) || written != got) return false;
    bytes += got;
  }
}

// Whether `landed` holds exactly the bytes of `source`, both read from their
// start. A byte comparison: the copy is checked without hashing either file.
bool SameBytesFromStart(HANDLE source, HANDLE landed) {
  if (!Rewind(source) || !Rewind(landed)) return false;
  std::vector<unsigned char> expected(kPiece);
  std::vector<unsigned char> found(kPiece);
  for (;;) {
    DWORD want = 0;
    DWORD got = 0;
    if (!ReadFile(source, expected.data(), kPiece, &want, nullptr) ||
        !ReadFile(landed, found.data(), kPiece, &got, nullptr) || got != want) {
      return false;
    }
    if (want == 0) return true;  // both ended together
    if (std::memcmp(expected.data(), found.data(), want) != 0) return false;
  }
}

// The error of a failed step, for the "! " line: what failed and why.
struct CopyFailure {
  const wchar_t* what = nullptr;
  DWORD error = 0;
};

CopyFailure PlaceCopy(const std::wstring& image, const std::wstring& target, std::uint64_t& bytes) {
  const std::wstring installer = InstallerFolderPath();
  if (installer.empty() || IsReparsePoint(installer)) {
    return {L"安装程序目录不可用或是链接", kErrorReparsePointEncountered};
  }
  if (!HardenDirectoryAcl(MaintenanceFolderPath())) {
    return {L"无法创建维护目录（链接目录不予使用）", GetLastError()};
  }
  const std::wstring temporary = target + L".new";
  DeleteFileW(temporary.c_str());
  const UniqueFileHandle source(CreateFileW(image.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!source) return {L"无法读取正在运行的安装程序", GetLastError()};
  {
    const UniqueFileHandle written(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                               CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!written) return {L"无法创建维护副本的临时文件", GetLastError()};
    if (!CopyFromStart(source.get(), written.get(), bytes)) {
      const DWORD error = GetLastError();
      DeleteFileW(temporary.c_str());
      return {L"复制安装程序失败", error};
    }
  }
  // What landed, read back while nobody may write it (a scanner that looks
  // at the new file is waited for).
  UniqueFileHandle landed;
  RetryWhileHeld([&] {
    landed.reset(CreateFileW(temporary.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return landed.valid();
  });
  // A name planted in its place since (a link, or a second name of another
  // file) is never read through or renamed into place.
  const bool same = landed && IsSingleLinkPlainFile(landed.get()) &&
                    SameBytesFromStart(source.get(), landed.get());
  landed.reset();
  if (!same) {
    DeleteFileW(temporary.c_str());
    return {L"维护副本与正在运行的安装程序内容不一致", ERROR_CRC};
  }
  if (!RetryWhileHeld([&] {
        return MoveFileExW(temporary.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
      })) {
    const DWORD error = GetLastError();
    DeleteFileW(temporary.c_str());
    return {L"无法替换原有的维护副本", error};
  }
  return {};
}

}  // namespace

std::wstring MaintenanceFolderPath() {
  const std::wstring installer = InstallerFolderPath();
  return installer.empty() ? installer : installer + L"\\maintenance";
}

std::wstring MaintenanceCopyPath() {
  const std::wstring folder = MaintenanceFolderPath();
  return folder.empty() ? folder : folder + L"\\" + kCopyName;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  return FileIdentity(a, first) && FileIdentity(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

void StepMaintenanceCopy(InstallRunState& state) {
  const std::wstring image = RunningImagePath();
  const std::wstring target = MaintenanceCopyPath();
  if (image.empty() || target.empty()) {
    PostLogLine(L"! 无法保存卸载用的维护副本（找不到安装程序自身或本地应用数据目录）。");
    return;
  }
  std::uint64_t bytes = 0;
  if (SameFile(image, target)) {
    // Run from the copy itself: it is in place already.
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data)) {
      bytes = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
  } else {
    const CopyFailure failure = PlaceCopy(image, target, bytes);
    if (failure.what != nullptr) {
      PostLogLine(std::wstring(L"! 无法保存卸载用的维护副本：") + failure.what + L"（" +
                  WindowsErrorWords(failure.error, SystemErrorMessage(failure.error)) + L"）：" +
                  target);
      return;
    }
  }
  state.maintenance_copy = target;
  state.maintenance_copy_bytes = bytes;
}

}  // namespace vlm
