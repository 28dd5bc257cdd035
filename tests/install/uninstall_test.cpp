// The uninstall in process, on the real file system and registry of the test
// prefix: what must leave the machine exactly as it was (a stop before
// removal, an unreadable PATH value or inventory, a program running from the
// install root), and the maintenance copy that a newer wizard replaces.
#include "install/uninstall.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <optional>
#include <string>
#include <vector>

#include "install/inventory.h"
#include "install/maintenance_copy.h"
#include "install/programs_entry.h"
#include "install/user_path.h"
#include "messages/worker_protocol.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"
#include "platform/path.h"
#include "platform/security.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "state/product_layout.h"
#include "support/wine_test_support.h"
#include "trust/sha256.h"

namespace vlm {
namespace {

// The raw registry value. Comparing type and bytes also catches a changed type or a lost
// terminator, which a comparison of the text would miss.
struct PathValue {
  DWORD type = REG_NONE;
  std::string bytes;
  bool operator==(const PathValue& o) const { return type == o.type && bytes == o.bytes; }
};

// Gives no value when the key cannot be opened or has no Path, which keeps a missing PATH distinct
// from an empty one.
std::optional<PathValue> ReadPath() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const UniqueRegKey owned(key);
  PathValue value;
  DWORD size = 0;
  // A null buffer makes the call report only the type and the size in bytes; the second call fills
  // a buffer of that size.
  if (RegQueryValueExW(key, L"Path", nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.bytes.assign(size, '\0');
  RegQueryValueExW(key, L"Path", nullptr, &value.type, reinterpret_cast<BYTE*>(&value.bytes[0]),
                   &size);
  return value;
}

// Stores the bytes exactly as given, so the caller supplies the terminating NUL and can also write
// a malformed value. It returns void because ASSERT_EQ leaves the function with a plain return.
void WritePath(DWORD type, const std::string& bytes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  const UniqueRegKey owned(key);
  RegSetValueExW(key, L"Path", 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                 static_cast<DWORD>(bytes.size()));
}

// Walks the tree and returns full paths of files only. A folder that cannot be listed counts as
// empty, so an install root that is gone gives an empty list instead of an error.
std::vector<std::wstring> FilesUnder(const std::wstring& folder) {
  std::vector<std::wstring> files;
  // value_or returns the vector by value, so the loop keeps it alive after the temporary optional
  // is gone.
  for (const FolderEntry& entry :
       ListFolder(Under(folder, L"*")).value_or(std::vector<FolderEntry>())) {
    const std::wstring path = Under(folder, entry.name.c_str());
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      for (const std::wstring& inner : FilesUnder(path)) files.push_back(inner);
    } else {
      files.push_back(path);
    }
  }
  return files;
}

// What an uninstall may change.
struct Machine {
  // Full paths in listing order, as FilesUnder gives them; the order takes part in the comparison.
  std::vector<std::wstring> files;
  bool inventory = false;
  bool entry = false;
  // Empty when the user has no PATH value.
  std::optional<PathValue> path;
  bool operator==(const Machine& o) const {
    return files == o.files && inventory == o.inventory && entry == o.entry && path == o.path;
  }
};

// Gives each test a small but complete install of v1.0.10: files, inventory, programs entry and
// PATH. Tests take a Machine with Now() before the run and compare it with one taken afterwards.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = ProductLayoutFor(GetKnownFolderPath(FOLDERID_LocalAppData));
    const InstallLayout& root = layout_.install;
    // CreateDirectoryW makes one level at a time, so parents come first. The results are not
    // checked because a folder may remain from a test whose last uninstall failed; a folder that
    // is really missing shows when the files are written.
    CreateDirectoryW(root.root.c_str(), nullptr);
    CreateDirectoryW(root.releases.c_str(), nullptr);
    CreateDirectoryW((root.releases + L"\\v1.0.10").c_str(), nullptr);
    CreateDirectoryW(root.bin.c_str(), nullptr);
    const std::pair<std::wstring, std::string> files[] = {
        {L"current-release.txt", "v1.0.10\n"},
        {L"releases\\v1.0.10\\release.json", "{\"version\": \"1.0.10\"}\n"},
        {L"bin\\vlm_launcher.py", "print('launcher')\n"},
    };
    std::vector<InventoryEntry> entries;
    for (const auto& [relative, bytes] : files) {
      const std::wstring full = root.root + L"\\" + relative;
      ASSERT_TRUE(test::WriteTestFile(full, bytes));
      InventoryEntry entry;
      entry.created = true;
      entry.path = WideToUtf8(relative);
      // Size and digest are taken from the file on disk after it is written, so the inventory
      // agrees with what the uninstall will find.
      ASSERT_TRUE(Sha256FileHex(full, entry.sha256, entry.size));
      entries.push_back(entry);
    }
    ASSERT_TRUE(WriteInventoryFile(entries));
    ProgramsEntry entry;
    entry.display_version = L"1.0.10";
    entry.install_location = root.root;
    entry.maintenance_copy = MaintenanceCopyPath();
    ASSERT_EQ(WriteProgramsEntry(entry), 0u);
    ASSERT_EQ(AddToUserPath(root.bin).outcome, UserPathOutcome::kNamed);
  }

  // Cleans up with an uninstall of its own and a fresh stop, since a test may have used up its
  // own. The entry and the inventory are then deleted directly, because that uninstall can itself
  // fail, for example on the broken inventory one test leaves behind.
  void TearDown() override {
    UninstallStop stop;
    RunUninstall([](const std::wstring&) {}, stop);
    DeleteProgramsEntry();
    DeleteFileW(InventoryFilePath().c_str());
  }

  Machine Now() const {
    // The braces fill Machine in member order: files, inventory, entry, path.
    return {FilesUnder(layout_.install.root),
            GetFileAttributesW(InventoryFilePath().c_str()) != INVALID_FILE_ATTRIBUTES,
            ProgramsEntryExists(), ReadPath()};
  }

  UninstallResult Uninstall(UninstallStop& stop) {
    // lines_ then holds the lines of this run alone, which matters where a test uninstalls twice.
    lines_.clear();
    return RunUninstall([this](const std::wstring& line) { lines_.push_back(line); }, stop);
  }

  ProductLayout layout_;
  std::vector<std::wstring> lines_;
};

TEST_F(UninstallTest, AStopBeforeRemovalChangesNothing) {
  const Machine before = Now();
  UninstallStop stop;
  // The stop is requested before the run starts, so the run has to notice it before its first
  // change.
  ASSERT_TRUE(RequestUninstallStop(stop));
  EXPECT_EQ(Uninstall(stop).outcome, UninstallOutcome::kStopped);
  EXPECT_EQ(lines_.back(), L"× 卸载中止：用户已停止卸载；未做任何更改。");
  EXPECT_TRUE(Now() == before);

  // A second run with a fresh stop succeeds, which shows that the stopped one left an install that
  // can still be removed.
  UninstallStop none;
  EXPECT_EQ(Uninstall(none).outcome, UninstallOutcome::kRemoved);
  EXPECT_FALSE(RequestUninstallStop(none)) << "once removal has begun, it runs to its end";
  EXPECT_EQ(GetFileAttributesW(layout_.install.root.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(ProgramsEntryExists());
}

// Neither an unreadable PATH value nor an inventory that does not read whole
// lets the uninstall remove anything.
TEST_F(UninstallTest, AnUnreadablePathOrInventoryFailsWithNothingRemoved) {
  // The "|" holds the place of the NUL put in below. The byte count includes the terminator, so
  // the value is properly ended and only its inside is wrong.
  const std::wstring text = layout_.install.bin + L"|C:\\B";
  std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  // UTF-16 takes two bytes a character, low byte first, and "|" is 7C 00. Clearing its low byte
  // makes the whole character NUL: with a bin path of 10 characters that is byte 20.
  bytes[layout_.install.bin.size() * 2] = '\0';  // a NUL inside the value
  WritePath(REG_EXPAND_SZ, bytes);
  // Taken after the PATH is spoiled, because the spoiled value itself must survive the run.
  const Machine before = Now();
  UninstallStop stop;
  UninstallResult result = Uninstall(stop);
  EXPECT_EQ(result.outcome, UninstallOutcome::kFailed);
  EXPECT_EQ(result.reason, L"用户 PATH 的值无法完整读取，为避免损坏未做任何更改。");
  EXPECT_TRUE(Now() == before);
  // Even a folder that is not in the PATH gets the refusal, so it depends on the value and not on
  // what is to be removed.
  ASSERT_EQ(RemoveFromUserPath(L"C:\\unrelated").outcome, UserPathOutcome::kValueKept);
  // Puts back a readable PATH with its terminator, so that the next failure can only come from the
  // inventory.
  WritePath(REG_EXPAND_SZ, std::string(reinterpret_cast<const char*>(layout_.install.bin.c_str()),
                                       (layout_.install.bin.size() + 1) * 2));

  ASSERT_TRUE(test::WriteTestFile(InventoryFilePath(), "vlm-installed-files 1\nnot a line\n"));
  // A new snapshot, since the PATH and the inventory have both changed since the first.
  const Machine broken = Now();
  result = Uninstall(stop);
  EXPECT_EQ(result.outcome, UninstallOutcome::kFailed);
  // rfind with position 0 tests for a prefix; the detail after the colon is left open and printed
  // on failure.
  EXPECT_EQ(result.reason.rfind(L"安装清单无法读取，为避免误删未做任何更改：", 0), 0u)
      << WideToUtf8(result.reason);
  EXPECT_TRUE(Now() == broken);
}

// A program that runs with its current folder in the install root holds no
// file of the inventory open, so only the rename of the install root finds
// it: Windows refuses to rename a folder in use.
TEST_F(UninstallTest, AProgramRunningInTheInstallRootFailsWithNothingRemoved) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8 renames a folder while a file or a current folder under it is in "
                    "use (Windows refuses), so the in-use check by renaming the install root "
                    "cannot be shown here";
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into its command line, so this is a writable string and not a
  // literal. The 30 pings, about a second apart, outlast the uninstall being tested.
  std::wstring command = L"cmd.exe /c ping -n 30 127.0.0.1 >nul";
  // The bin folder is passed as the current folder, which puts the running program below the
  // install root.
  ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, layout_.install.bin.c_str(), &startup, &process));
  const UniqueHandle child(process.hProcess);
  const UniqueHandle thread(process.hThread);
  Sleep(500);
  const Machine before = Now();
  UninstallStop stop;
  const UninstallResult result = Uninstall(stop);
  TerminateProcess(child.get(), 1);
  WaitForSingleObject(child.get(), 10000);
  EXPECT_EQ(result.outcome, UninstallOutcome::kFailed);
  // The reason has to name the folder that could not be renamed, so the user knows where to look.
  EXPECT_NE(result.reason.find(layout_.install.root), std::wstring::npos);
  EXPECT_TRUE(Now() == before);
}

// The log lines a step posted to a window of this thread.
std::vector<std::wstring> PostedLines() {
  std::vector<std::wstring> lines;
  MSG msg;
  // A null window takes messages for any window of this thread, and the equal range ends leave
  // other messages in the queue. Nothing is dispatched, so the window needs no procedure of its
  // own.
  while (PeekMessageW(&msg, nullptr, WM_APP_LOG, WM_APP_LOG, PM_REMOVE)) {
    lines.push_back(TakePostedText(msg.lParam));
  }
  return lines;
}

// An entry that cannot be written is a "! " line with the Windows error; the
// run goes on.
TEST_F(UninstallTest, AnEntryThatCannotBeWrittenIsAHintWithTheWindowsError) {
  // STATIC is a system class and needs no registration; the window serves only as a target for
  // posted messages.
  HWND window =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  SetMainWindowHandle(window);
  HKEY key = nullptr;
  // These two rights are enough to read and replace the DACL. Access is settled when a key is
  // opened, so this handle can still restore the DACL after the key has become read-only.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kProgramsEntryKey, 0, READ_CONTROL | WRITE_DAC, &key),
            ERROR_SUCCESS);
  const UniqueRegKey owned(key);
  PSECURITY_DESCRIPTOR original = nullptr;
  ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &original),
            ERROR_SUCCESS);
  // GetSecurityInfo allocates the descriptor with LocalAlloc, so it is owned here; it must outlive
  // the restore below.
  const UniqueLocalMem before(original);
  // A protected DACL that inherits nothing and grants this user key read only, so setting a value
  // fails with error 5, access denied.
  const UniqueLocalMem read_only =
      SecurityDescriptorFromSddl(L"D:P(A;OICI;KR;;;" + GetCurrentUserSidString() + L")");
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, read_only.get()), ERROR_SUCCESS);

  // The step is called directly on a hand-made state, without a whole install run.
  InstallRunState state;
  state.install_root = layout_.install.root;
  state.maintenance_copy = MaintenanceCopyPath();
  state.inventory_written = true;
  StepProgramsEntry(state);
  // Restored before the checks, because a failing ASSERT leaves the test at once and TearDown
  // still has to delete this entry.
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, before.get()), ERROR_SUCCESS);
  const std::vector<std::wstring> lines = PostedLines();
  ASSERT_EQ(lines.size(), 1u);
  // The compared text stops after the error number, since the system's message that follows
  // depends on the language of Windows.
  EXPECT_EQ(lines[0].rfind(L"! 无法写入 Windows 已安装程序列表的条目（Windows 错误 5", 0), 0u)
      << WideToUtf8(lines[0]);
  // Cleared before the window goes, so that no later step posts to a destroyed handle.
  SetMainWindowHandle(nullptr);
  DestroyWindow(window);
}

// Each successful run puts its own image in place of an older copy.
TEST_F(UninstallTest, ANewerWizardReplacesAnOlderMaintenanceCopy) {
  const std::wstring copy = MaintenanceCopyPath();
  CreateDirectoryW(MaintenanceFolderPath().c_str(), nullptr);
  // Only 18 bytes of text, so equal digests below cannot come from a copy that was left in place.
  ASSERT_TRUE(test::WriteTestFile(copy, "MZ an older wizard"));
  InstallRunState state;
  StepMaintenanceCopy(state);
  EXPECT_EQ(state.maintenance_copy, copy);
  std::string copied;
  std::string image;
  std::uint64_t copied_bytes = 0;
  std::uint64_t image_bytes = 0;
  ASSERT_TRUE(Sha256FileHex(copy, copied, copied_bytes));
  // The running image is this test program, so the copy is compared with the test's own
  // executable.
  ASSERT_TRUE(Sha256FileHex(RunningImagePath(), image, image_bytes));
  EXPECT_EQ(copied, image);
  EXPECT_EQ(state.maintenance_copy_bytes, image_bytes);
  // No file with the added ".new" may stay beside the copy after a successful replacement.
  EXPECT_EQ(GetFileAttributesW((copy + L".new").c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(copy.c_str());
}

}  // namespace
}  // namespace vlm
