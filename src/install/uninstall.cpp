#include "install/uninstall.h"

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "install/inventory.h"
#include "install/maintenance_copy.h"
#include "install/programs_entry.h"
#include "install/user_path.h"
#include "platform/failure_words.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/held_files.h"
#include "platform/path.h"
#include "platform/run_lock.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "platform/workspace.h"
#include "state/product_layout.h"
#include "trust/sha256.h"

namespace vlm {
namespace {

// The install run's workspace names: a folder of them whose marker nobody
// holds is removed by the next run's cleanup (RemoveStaleWorkspaces).
constexpr wchar_t kHandoverPrefix[] = L"vlm-win-inst-";
constexpr wchar_t kHandoverMarkerSuffix[] = L".live";
// A file of this size or more is not read to compare it: no release holds one.
constexpr std::uint64_t kCompareCap = 1ull << 30;

std::wstring Words(DWORD error) { return WindowsErrorWords(error, SystemErrorMessage(error)); }

bool Exists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsLink(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Why a recorded file is not removed.
enum class Verdict {
  kRemovable,    // its handle is held, exclusively, until it is deleted
  kGone,         // not there any more
  kBehindLink,   // a folder on its way is a link: never followed
  kUserChanged,  // its size or SHA-256 is not what was installed
  kExistedBefore,
  kInUse,
};

struct Candidate {
  std::wstring full;
  Verdict verdict = Verdict::kGone;
  DWORD error = 0;          // kInUse
  UniqueFileHandle handle;  // kRemovable
};

// Whether a folder between `root` and the file named by `relative` is a link
// or missing; `full` is set either way.
Verdict WalkTo(const std::wstring& root, const std::wstring& relative, std::wstring& full) {
  full = root + L"\\" + relative;
  for (std::size_t cut = relative.find(L'\\'); cut != std::wstring::npos;
       cut = relative.find(L'\\', cut + 1)) {
    const DWORD attributes = GetFileAttributesW((root + L"\\" + relative.substr(0, cut)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Verdict::kGone;
    if (IsLink(attributes)) return Verdict::kBehindLink;
  }
  return Verdict::kRemovable;
}

bool ContentMatches(HANDLE file, const InventoryEntry& entry) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != entry.size ||
      entry.size >= kCompareCap) {
    return false;
  }
  std::string bytes(static_cast<std::size_t>(entry.size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!ReadFile(file, &bytes[done], want, &read, nullptr) || read == 0) return false;
    done += read;
  }
  std::string digest;
  return Sha256Hex(bytes, digest) && digest == entry.sha256;
}

Candidate Judge(const std::wstring& root, const InventoryEntry& entry) {
  Candidate candidate;
  const std::wstring relative = Utf8ToWide(entry.path);
  candidate.verdict = WalkTo(root, relative, candidate.full);
  if (candidate.verdict != Verdict::kRemovable) return candidate;
  if (!entry.created) {
    candidate.verdict = Exists(candidate.full) ? Verdict::kExistedBefore : Verdict::kGone;
    return candidate;
  }
  // No sharing: the open fails while anyone else has the file open, and
  // nobody can open it until it is deleted. A scanner's short hold is waited out.
  DWORD error = 0;
  RetryWhileHeld([&] {
    candidate.handle.reset(
        CreateFileW(candidate.full.c_str(), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    error = candidate.handle ? 0 : GetLastError();
    return candidate.handle.valid();
  });
  if (!candidate.handle) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      candidate.verdict = Verdict::kGone;
    } else {
      candidate.verdict = Verdict::kInUse;
      candidate.error = error;
    }
    return candidate;
  }
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(candidate.handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    candidate.handle.reset();
    candidate.verdict = Verdict::kBehindLink;
    return candidate;
  }
  if (!ContentMatches(candidate.handle.get(), entry)) {
    candidate.handle.reset();
    candidate.verdict = Verdict::kUserChanged;
  }
  return candidate;
}

// The plain files and the links under `folder` (links not entered), full paths.
void ListLeft(const std::wstring& folder, std::vector<std::wstring>& files,
              std::vector<std::wstring>& links) {
  const std::optional<std::vector<FolderEntry>> entries = ListFolder(Under(folder, L"*"));
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    const std::wstring path = Under(folder, entry.name.c_str());
    if (IsLink(entry.attributes)) {
      links.push_back(path);
    } else if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ListLeft(path, files, links);
    } else {
      files.push_back(path);
    }
  }
}

// Removes the folders of the removed files that are empty now, deepest
// first, never one that is a link or lies behind one.
void RemoveEmptyFolders(const std::wstring& root, const std::vector<std::string>& paths) {
  for (const std::string& folder : FoldersBottomUp(paths)) {
    std::wstring full;
    const std::wstring relative = Utf8ToWide(folder);
    if (WalkTo(root, relative, full) != Verdict::kRemovable) continue;
    if (IsLink(GetFileAttributesW(full.c_str()))) continue;
    RemoveDirectoryW(full.c_str());
  }
}

// The kept downloads of the base setup program, in their folder beside the
// run lock; the folder goes with them. Nothing when it is not there.
void RemoveKeptDownloadsFolder(const UninstallLine& line) {
  const std::wstring installer = InstallerFolderPath();
  if (installer.empty() || !Exists(installer + L"\\downloads")) return;
  const std::wstring folder = HardenedDownloadsFolder();  // refuses a linked folder
  if (folder.empty()) {
    line(L"! 保留的下载目录是链接或无法使用，未删除：" + installer + L"\\downloads");
    return;
  }
  for (const FolderEntry& entry :
       ListFolder(Under(folder, L"*")).value_or(std::vector<FolderEntry>())) {
    if (entry.IsPlainFile()) DeleteFileW(Under(folder, entry.name.c_str()).c_str());
  }
  if (RemoveDirectoryW(folder.c_str())) {
    line(L"✓ 已删除保留的下载：" + folder);
  } else {
    line(L"! 保留的下载目录未能删除（" + Words(GetLastError()) + L"）：" + folder);
  }
}

// The maintenance copy. A running program cannot delete its own file: when
// this process runs from the copy, the copy is moved into a fresh folder
// under %TEMP% named as an install run's workspace, beside a marker nobody
// holds, so that the next run of the wizard removes it (Windows' clean-up of
// temporary files does too).
void RemoveMaintenanceCopy(const UninstallLine& line) {
  const std::wstring copy = MaintenanceCopyPath();
  if (!Exists(copy)) return;
  if (!SameFile(RunningImagePath(), copy)) {
    if (DeleteFileW(copy.c_str())) {
      line(L"✓ 已删除维护副本：" + copy);
    } else {
      line(L"! 维护副本未能删除（" + Words(GetLastError()) + L"）：" + copy);
    }
  } else {
    const std::wstring handover = MakeUniqueTempDir(kHandoverPrefix);
    const std::wstring moved = handover + L"\\Velmora-Veridod-Installer.exe";
    const UniqueFileHandle marker(
        handover.empty() ? INVALID_HANDLE_VALUE
                         : CreateFileW((handover + kHandoverMarkerSuffix).c_str(), GENERIC_WRITE, 0,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handover.empty() && MoveFileExW(copy.c_str(), moved.c_str(), 0)) {
      line(L"✓ 已移走正在运行的维护副本：" + moved +
           L"（本程序退出后不再使用，下次运行安装向导或 Windows 清理临时文件时删除）");
    } else {
      line(L"! 正在运行的维护副本未能移走（" + Words(GetLastError()) + L"）：" + copy);
      if (!handover.empty()) RemoveDirectoryW(handover.c_str());
    }
  }
  RemoveDirectoryW(MaintenanceFolderPath().c_str());
}

// Renames the install root aside and back: Windows refuses it while a file
// under it is open or a program runs from it (Wine allows it). True when the
// root could be renamed, or is not there; false with the error otherwise.
bool InstallRootMovable(const std::wstring& root, DWORD& error, bool& stranded) {
  stranded = false;
  const std::wstring aside = root + L".vlm-uninstall-check";
  if (!MoveFileExW(root.c_str(), aside.c_str(), 0)) {
    error = GetLastError();
    return false;
  }
  if (!RetryWhileHeld([&] { return MoveFileExW(aside.c_str(), root.c_str(), 0) != FALSE; })) {
    error = GetLastError();
    stranded = true;
    return false;
  }
  return true;
}

const wchar_t* KeptReason(Verdict verdict) {
  switch (verdict) {
    case Verdict::kUserChanged:
      return L"安装后已被修改";
    case Verdict::kExistedBefore:
      return L"安装前已存在、由安装改动，无法还原";
    case Verdict::kBehindLink:
      return L"位于链接之后，未进入";
    case Verdict::kRemovable:
    case Verdict::kGone:
    case Verdict::kInUse:
      break;
  }
  return L"无法删除";
}

}  // namespace

bool RequestUninstallStop(UninstallStop& stop) {
  const std::lock_guard<std::mutex> held(stop.lock);
  if (stop.removing) return false;
  stop.requested = true;
  return true;
}

UninstallResult RunUninstall(const UninstallLine& line, UninstallStop& stop) {
  UninstallResult result;
  const auto stopped = [&] {
    result.outcome = UninstallOutcome::kStopped;
    line(L"× 卸载中止：用户已停止卸载；未做任何更改。");
    return result;
  };
  const auto fail_as_it_stands = [&](const std::wstring& reason) {
    result.outcome = UninstallOutcome::kFailed;
    result.reason = reason;
    line(L"× 卸载中止：" + reason);
    return result;
  };
  const auto fail = [&](const std::wstring& reason) {
    {
      // Before removal a failure changed nothing either: a stop asked for
      // meanwhile is what the user gets.
      const std::lock_guard<std::mutex> held(stop.lock);
      if (stop.requested && !stop.removing) return stopped();
    }
    return fail_as_it_stands(reason);
  };
  const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
  if (local.empty()) return fail(L"无法定位当前用户的本地应用数据目录（LocalAppData）。");
  const ProductLayout layout = ProductLayoutFor(local);
  const std::wstring& root = layout.install.root;
  const std::wstring& base = layout.base.directory;

  std::vector<InventoryEntry> entries;
  const InventoryRead read = ReadInventoryFile(entries);
  const bool root_there = Exists(root);
  // An install root that holds only what an uninstall kept (no pointer) is
  // no installation.
  if (!ProgramsEntryExists() && read == InventoryRead::kAbsent && !Exists(layout.install.pointer)) {
    result.outcome = UninstallOutcome::kNotInstalled;
    line(
        L"× 卸载中止：未找到 Velmora-Veridod 的安装（没有已安装程序条目、安装清单或已安装的发行版本），未做任何更改。");
    return result;
  }
  line(L"==> 开始卸载 Velmora-Veridod：" + root);
  if (read == InventoryRead::kUnreadable) {
    return fail(L"安装清单无法读取，为避免误删未做任何更改：" + InventoryFilePath());
  }
  if (read == InventoryRead::kAbsent) {
    line(L"! 没有安装清单（" + InventoryFilePath() + L"），安装目录中的文件均保留。");
  }
  if (IsLink(GetFileAttributesW(root.c_str()))) {
    return fail(L"安装目录是链接，未做任何更改：" + root);
  }

  // Before anything is removed: nothing to remove is in use, and the PATH
  // value can be read. The rename comes first: the check of each file holds
  // it open, which Windows would count as a use of the folder.
  DWORD root_error = 0;
  bool stranded = false;
  const bool root_in_use = root_there && !InstallRootMovable(root, root_error, stranded);
  if (stranded) {
    return fail_as_it_stands(L"检查安装目录是否在使用时无法将其移回（" + Words(root_error) +
                             L"）：" + root + L".vlm-uninstall-check");
  }
  const bool base_linked = IsLink(GetFileAttributesW(base.c_str()));
  std::vector<Candidate> candidates;
  std::vector<std::string> removed_install;
  std::vector<std::string> removed_base;
  for (const InventoryEntry& entry : entries) {
    const bool in_root = entry.folder == InventoryFolder::kInstallRoot;
    Candidate candidate;
    if (!in_root && base_linked) {
      candidate.full = base + L"\\" + Utf8ToWide(entry.path);
      candidate.verdict = Verdict::kBehindLink;
    } else {
      candidate = Judge(in_root ? root : base, entry);
    }
    if (candidate.verdict == Verdict::kInUse) {
      return fail(L"文件正在使用，请关闭正在使用它的程序后重试（" + Words(candidate.error) +
                  L"）：" + candidate.full);
    }
    if (candidate.verdict == Verdict::kRemovable) {
      (in_root ? removed_install : removed_base).push_back(entry.path);
    }
    candidates.push_back(std::move(candidate));
  }
  if (root_in_use) {
    return fail(L"安装目录中有文件正在使用，请关闭正在使用 Velmora-Veridod 的程序后重试（" +
                Words(root_error) + L"）：" + root);
  }
  if (!UserPathReadable()) {
    return fail(L"用户 PATH 的值无法完整读取，为避免损坏未做任何更改。");
  }
  {
    const std::lock_guard<std::mutex> held(stop.lock);
    if (stop.requested) return stopped();
    stop.removing = true;
  }

  int removed = 0;
  int failed = 0;
  std::map<std::wstring, const wchar_t*> kept;
  for (Candidate& candidate : candidates) {
    if (candidate.verdict == Verdict::kRemovable) {
      FILE_DISPOSITION_INFO disposition = {TRUE};
      if (SetFileInformationByHandle(candidate.handle.get(), FileDispositionInfo, &disposition,
                                     sizeof(disposition))) {
        ++removed;
      } else {
        ++failed;
        line(L"! 无法删除（" + Words(GetLastError()) + L"）：" + candidate.full);
        kept[candidate.full] = L"无法删除";
      }
      candidate.handle.reset();  // the deletion happens as the handle closes
    } else if (candidate.verdict != Verdict::kGone) {
      kept[candidate.full] = KeptReason(candidate.verdict);
    }
  }
  RemoveEmptyFolders(root, removed_install);
  RemoveEmptyFolders(base, removed_base);
  if (root_there) RemoveDirectoryW(root.c_str());
  line(L"✓ 已删除 " + std::to_wstring(removed) + L" 个由安装程序安装的文件。");

  // What stayed: recorded files kept, and whatever else is under the root.
  std::vector<std::wstring> left;
  std::vector<std::wstring> links;
  if (Exists(root)) ListLeft(root, left, links);
  for (const std::wstring& file : left) {
    if (kept.count(file) == 0) kept[file] = L"不是安装程序安装的文件";
  }
  for (const std::wstring& link : links) kept[link] = L"链接，未进入";
  result.kept = static_cast<int>(kept.size());
  if (!kept.empty()) {
    line(L"! 保留了 " + std::to_wstring(kept.size()) + L" 个文件或链接：");
    for (const auto& [path, reason] : kept) {
      line(L"!   " + path + L"（" + std::wstring(reason) + L"）");
    }
  }
  if (failed > 0) {
    return fail(std::to_wstring(failed) +
                L" 个文件无法删除；用户 PATH、安装清单和已安装程序条目保持不变，可稍后重新卸载。");
  }

  const UserPathResult path = RemoveFromUserPath(layout.install.bin);
  if (path.outcome == UserPathOutcome::kValueKept) {
    return fail(L"用户 PATH 的值无法完整读取，未修改；安装清单和已安装程序条目保持不变。");
  }
  if (path.outcome == UserPathOutcome::kNotWritten) {
    return fail(L"无法修改用户 PATH（" + Words(path.error) +
                L"）；安装清单和已安装程序条目保持不变。");
  }
  line(L"✓ 用户 PATH 中已无 CLI 目录：" + layout.install.bin);
  RemoveKeptDownloadsFolder(line);
  const std::wstring inventory = InventoryFilePath();
  if (read == InventoryRead::kRead) {
    if (!DeleteFileW(inventory.c_str())) {
      return fail(L"无法删除安装清单（" + Words(GetLastError()) + L"）：" + inventory);
    }
    line(L"✓ 已删除安装清单：" + inventory);
  }
  RemoveMaintenanceCopy(line);
  const std::uint32_t entry_error = DeleteProgramsEntry();
  if (entry_error != 0) {
    return fail(L"无法删除 Windows 已安装程序列表中的条目（" + Words(entry_error) + L"）。");
  }
  line(L"✓ 已从 Windows 已安装程序列表中移除。");
  line(L"==> Velmora-Veridod 已卸载。开源底座 Velmora 与安装日志保留不变。");
  result.outcome = UninstallOutcome::kRemoved;
  return result;
}

}  // namespace vlm
