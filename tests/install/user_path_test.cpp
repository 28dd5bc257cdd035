#include "install/user_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <aclapi.h>

#include "platform/child_process.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/system_facts.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

const std::wstring kBin = L"C:\\users\\Tester\\AppData\\Local\\Velmora-Veridod\\bin";

struct StoredValue {
  DWORD type = REG_NONE;
  std::wstring text;  // without the terminating null
};

HKEY OpenEnvironment() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_READ | KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

void StorePath(const std::optional<StoredValue>& value) {
  HKEY key = OpenEnvironment();
  if (!value) {
    RegDeleteValueW(key, L"Path");
  } else {
    RegSetValueExW(key, L"Path", 0, value->type, reinterpret_cast<const BYTE*>(value->text.c_str()),
                   static_cast<DWORD>((value->text.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

std::optional<StoredValue> LoadPath() {
  HKEY key = OpenEnvironment();
  DWORD type = 0;
  DWORD size = 0;
  std::optional<StoredValue> result;
  if (RegQueryValueExW(key, L"Path", nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    std::wstring data(size / 2, L'\0');
    RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
    while (!data.empty() && data.back() == L'\0') data.pop_back();
    result = StoredValue{type, data};
  }
  RegCloseKey(key);
  return result;
}

// "Path" exactly as stored: its type and bytes.
struct RawValue {
  DWORD type = REG_NONE;
  std::string bytes;
  bool operator==(const RawValue& o) const { return type == o.type && bytes == o.bytes; }
};

void StoreRawPath(const RawValue& value) {
  HKEY key = OpenEnvironment();
  RegSetValueExW(key, L"Path", 0, value.type, reinterpret_cast<const BYTE*>(value.bytes.data()),
                 static_cast<DWORD>(value.bytes.size()));
  RegCloseKey(key);
}

std::optional<RawValue> LoadRawPath() {
  HKEY key = OpenEnvironment();
  RawValue value;
  DWORD size = 0;
  std::optional<RawValue> result;
  if (RegQueryValueExW(key, L"Path", nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.assign(size, '\0');
    if (size == 0 ||
        RegQueryValueExW(key, L"Path", nullptr, &value.type,
                         reinterpret_cast<BYTE*>(&value.bytes[0]), &size) == ERROR_SUCCESS) {
      result = value;
    }
  }
  RegCloseKey(key);
  return result;
}

std::string Utf16Bytes(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The data of "Path" as the system's own registry tool exports it (UTF-16
// file, continued lines joined): for example `hex(7):41,00,...` or
// `dword:00000000`. Empty when the value is not in the export.
std::wstring ExportedPathData() {
  test::TempDir folder;
  const std::wstring file = folder / L"environment.reg";
  const ChildProcessResult run =
      RunChildProcess(GetKnownFolderPath(FOLDERID_System) + L"\\reg.exe",
                      {L"export", L"HKCU\\Environment", file, L"/y"}, std::nullopt, 60000, 3000);
  EXPECT_TRUE(run.started && !run.timed_out && run.exit_code == 0) << run.stderr_bytes;
  std::string bytes;
  EXPECT_TRUE(test::ReadTestFile(file, bytes));
  std::wstring text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::wstring joined;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\' && i + 1 < text.size() && (text[i + 1] == L'\r' || text[i + 1] == L'\n')) {
      i += 1;
      while (i + 1 < text.size() &&
             (text[i + 1] == L'\r' || text[i + 1] == L'\n' || text[i + 1] == L' ')) {
        ++i;
      }
      continue;
    }
    joined.push_back(text[i]);
  }
  const std::wstring name = L"\"Path\"=";
  for (std::size_t start = 0; start < joined.size();) {
    std::size_t end = joined.find(L'\n', start);
    if (end == std::wstring::npos) end = joined.size();
    std::wstring line = joined.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (line.compare(0, name.size(), name) == 0) return line.substr(name.size());
    start = end + 1;
  }
  return std::wstring();
}

// A top-level window of this thread: the broadcast reaches it (message-only
// windows are left out of broadcasts).
int g_environment_broadcasts = 0;
LRESULT CALLBACK CountingWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SETTINGCHANGE && lparam != 0 &&
      std::wstring(reinterpret_cast<const wchar_t*>(lparam)) == L"Environment") {
    ++g_environment_broadcasts;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

class UserPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = LoadPath();
    WNDCLASSW wc = {};
    wc.lpfnWndProc = CountingWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VlmTestBroadcastCounter";
    RegisterClassW(&wc);
    window_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                              wc.hInstance, nullptr);
    ASSERT_NE(window_, nullptr);
    g_environment_broadcasts = 0;
  }
  void TearDown() override {
    DestroyWindow(window_);
    StorePath(saved_);
  }

  std::optional<StoredValue> saved_;
  HWND window_ = nullptr;
};

TEST_F(UserPathTest, EntryRulesOnTheRealRegistry) {
  struct Case {
    const char* name;
    std::optional<StoredValue> before;
    std::optional<StoredValue> after;  // nullopt: as before, and nothing broadcast
  };
  const std::wstring upper = L"C:\\USERS\\TESTER\\APPDATA\\LOCAL\\VELMORA-VERIDOD\\BIN";
  const std::wstring var = L"%LOCALAPPDATA%\\Velmora-Veridod\\bin";
  const Case cases[] = {
      {"other letter case", StoredValue{REG_EXPAND_SZ, L"C:\\Windows;" + upper}, std::nullopt},
      {"trailing backslashes", StoredValue{REG_EXPAND_SZ, kBin + L"\\\\;C:\\Windows"},
       std::nullopt},
      {"trailing spaces and backslashes", StoredValue{REG_SZ, L"C:\\x;" + kBin + L" \\ "},
       std::nullopt},
      {"leading space", StoredValue{REG_EXPAND_SZ, L" " + kBin},
       StoredValue{REG_EXPAND_SZ, L" " + kBin + L";" + kBin}},
      {"quoted", StoredValue{REG_EXPAND_SZ, L"\"" + kBin + L"\""},
       StoredValue{REG_EXPAND_SZ, L"\"" + kBin + L"\";" + kBin}},
      {"missing value", std::nullopt, StoredValue{REG_EXPAND_SZ, kBin}},
      {"empty value", StoredValue{REG_EXPAND_SZ, L""}, StoredValue{REG_EXPAND_SZ, kBin}},
      {"REG_SZ without it", StoredValue{REG_SZ, L"C:\\Windows"},
       StoredValue{REG_EXPAND_SZ, L"C:\\Windows;" + kBin}},
      {"trailing separator", StoredValue{REG_EXPAND_SZ, L"C:\\Windows;"},
       StoredValue{REG_EXPAND_SZ, L"C:\\Windows;;" + kBin}},
      {"variable reference", StoredValue{REG_EXPAND_SZ, var},
       StoredValue{REG_EXPAND_SZ, var + L";" + kBin}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorePath(c.before);
    g_environment_broadcasts = 0;
    EXPECT_EQ(AddToUserPath(kBin).outcome, UserPathOutcome::kNamed);
    const std::optional<StoredValue> after = LoadPath();
    const std::optional<StoredValue>& expected = c.after ? c.after : c.before;
    ASSERT_EQ(after.has_value(), expected.has_value());
    if (after) {
      EXPECT_EQ(after->type, expected->type);
      EXPECT_EQ(after->text, expected->text);
    }
    EXPECT_EQ(g_environment_broadcasts, c.after ? 1 : 0);
  }
}

TEST_F(UserPathTest, TwiceLeavesOneEntry) {
  StorePath(StoredValue{REG_EXPAND_SZ, L"C:\\Windows"});
  AddToUserPath(kBin);
  AddToUserPath(kBin);
  const std::optional<StoredValue> after = LoadPath();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, L"C:\\Windows;" + kBin);
  EXPECT_EQ(g_environment_broadcasts, 1);
}

// Removal undoes adding on the real registry: every other entry, empty
// piece, leading space and final ";" (or its absence) exactly as before, the
// type the value has kept, one broadcast; an emptied value goes, as it was
// missing before adding made it.
TEST_F(UserPathTest, RemovalUndoesAddingAndKeepsEverythingElse) {
  const std::wstring upper = L"C:\\USERS\\TESTER\\APPDATA\\LOCAL\\VELMORA-VERIDOD\\BIN";
  const struct {
    const char* name;
    std::optional<StoredValue> before;
  } cases[] = {
      {"missing value", std::nullopt},
      {"odd entries",
       StoredValue{REG_EXPAND_SZ, L"%USERPROFILE%\\x; C:\\lead;\"C:\\q d\";;C:\\y\\"}},
      {"final separator", StoredValue{REG_EXPAND_SZ, L"C:\\Windows;"}},
      {"leading empty pieces", StoredValue{REG_EXPAND_SZ, L";;C:\\Windows"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorePath(c.before);
    ASSERT_EQ(AddToUserPath(kBin).outcome, UserPathOutcome::kNamed);
    g_environment_broadcasts = 0;
    EXPECT_EQ(RemoveFromUserPath(kBin).outcome, UserPathOutcome::kNamed);
    const std::optional<StoredValue> after = LoadPath();
    ASSERT_EQ(after.has_value(), c.before.has_value());
    if (after) {
      EXPECT_EQ(after->type, REG_EXPAND_SZ);
      EXPECT_EQ(after->text, c.before->text);
    }
    EXPECT_EQ(g_environment_broadcasts, 1);
  }
  // Every entry that names the directory goes, in any letter case, from the
  // middle too; a REG_SZ value stays REG_SZ; without such an entry nothing
  // is written or broadcast.
  StorePath(StoredValue{REG_SZ, upper + L"\\;C:\\A;" + kBin + L";C:\\B"});
  g_environment_broadcasts = 0;
  EXPECT_EQ(RemoveFromUserPath(kBin).outcome, UserPathOutcome::kNamed);
  std::optional<StoredValue> after = LoadPath();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(after->text, L"C:\\A;C:\\B");
  EXPECT_EQ(g_environment_broadcasts, 1);
  g_environment_broadcasts = 0;
  EXPECT_EQ(RemoveFromUserPath(kBin).outcome, UserPathOutcome::kNamed);
  EXPECT_EQ(g_environment_broadcasts, 0);
}

// A value that cannot be read whole as text fails the removal and stays as
// it is, bytes and type.
TEST_F(UserPathTest, RemovalLeavesAnUnreadableValueAlone) {
  const std::string nul(2, '\0');
  const RawValue value{REG_EXPAND_SZ, Utf16Bytes(kBin) + nul + Utf16Bytes(L"C:\\B") + nul};
  StoreRawPath(value);
  EXPECT_FALSE(UserPathReadable());
  EXPECT_EQ(RemoveFromUserPath(kBin).outcome, UserPathOutcome::kValueKept);
  EXPECT_EQ(LoadRawPath(), std::optional<RawValue>(value));
  EXPECT_EQ(g_environment_broadcasts, 0);
}

// Values that are not plain text, or whose text would lose data, are left
// exactly as they are and reported; the caller then asks the user to add the
// folder by hand. Each is read back from the registry tool's UTF-16 export
// and as raw bytes.
TEST_F(UserPathTest, OddValuesAreLeftExactlyAsTheyAre) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    std::wstring exported;  // the export of the stored value, before and after
  };
  const std::string nul(2, '\0');
  const Case cases[] = {
      // New processes would see the value end at the NUL.
      {"REG_EXPAND_SZ with a NUL inside", REG_EXPAND_SZ,
       Utf16Bytes(L"C:\\A") + nul + Utf16Bytes(L"B") + nul,
       L"hex(2):43,00,3a,00,5c,00,41,00,00,00,42,00,00,00"},
      // Wine's registry tool exports a REG_SZ only up to its first NUL; the
      // raw bytes below hold the rest.
      {"REG_SZ with a NUL inside", REG_SZ, Utf16Bytes(L"C:\\A") + nul + Utf16Bytes(L"B") + nul,
       L"\"C:\\\\A\""},
      {"REG_MULTI_SZ", REG_MULTI_SZ, Utf16Bytes(L"C:\\A") + nul + Utf16Bytes(L"B") + nul + nul,
       L"hex(7):43,00,3a,00,5c,00,41,00,00,00,42,00,00,00,00,00"},
      {"REG_DWORD", REG_DWORD, std::string("\x41\x00\x42\x00", 4), L"dword:00420041"},
      {"REG_DWORD 0", REG_DWORD, std::string(4, '\0'), L"dword:00000000"},
      {"REG_BINARY of odd length", REG_BINARY, std::string("\x41\x00\x42", 3), L"hex:41,00,42"},
      {"REG_EXPAND_SZ of odd length", REG_EXPAND_SZ, Utf16Bytes(L"C:\\A") + std::string(1, 'B'),
       L"hex(2):43,00,3a,00,5c,00,41,00,42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawValue value{c.type, c.bytes};
    StoreRawPath(value);
    ASSERT_EQ(ExportedPathData(), c.exported);
    g_environment_broadcasts = 0;
    EXPECT_EQ(AddToUserPath(kBin).outcome, UserPathOutcome::kValueKept);
    EXPECT_EQ(ExportedPathData(), c.exported);
    EXPECT_EQ(LoadRawPath(), std::optional<RawValue>(value));
    EXPECT_EQ(g_environment_broadcasts, 0);
  }
}

// The value grows between the size query and the read: the call must not go
// on as if the value were empty, which would replace the whole PATH with the
// directory alone. It leaves the value as it is (the next run adds the entry).
long GrowsBetweenReads(void* key, unsigned long* type, unsigned char* data, unsigned long* size) {
  if (data == nullptr) return ReadPathValueFromRegistry(key, type, data, size);
  return ERROR_MORE_DATA;
}

TEST_F(UserPathTest, AValueThatCannotBeReadIsLeftAlone) {
  const StoredValue user_path{REG_EXPAND_SZ, L"C:\\Tools;D:\\bin"};
  StorePath(user_path);
  EXPECT_EQ(AddToUserPathWithReader(kBin, GrowsBetweenReads).outcome, UserPathOutcome::kValueKept);
  const std::optional<StoredValue> after = LoadPath();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, user_path.text);
  EXPECT_EQ(g_environment_broadcasts, 0);
}

// A key that this user may read but not write (its DACL grants reading
// only): nothing is written, and the Windows error says why, which an odd
// value does not.
TEST_F(UserPathTest, AKeyThatCannotBeWrittenKeepsTheWindowsError) {
  const StoredValue user_path{REG_EXPAND_SZ, L"C:\\Tools"};
  StorePath(user_path);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, READ_CONTROL | WRITE_DAC, &key),
            ERROR_SUCCESS);
  const UniqueRegKey owned(key);
  const UniqueLocalMem read_only =
      SecurityDescriptorFromSddl(L"D:P(A;OICI;KR;;;" + GetCurrentUserSidString() + L")");
  ASSERT_TRUE(read_only);
  UniqueLocalMem before;
  {
    PSECURITY_DESCRIPTOR original = nullptr;
    ASSERT_EQ(GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &original),
              ERROR_SUCCESS);
    before.reset(original);
  }
  ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, read_only.get()), ERROR_SUCCESS);
  const UserPathResult result = AddToUserPath(kBin);
  EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, before.get()), ERROR_SUCCESS);
  EXPECT_EQ(result.outcome, UserPathOutcome::kNotWritten);
  EXPECT_EQ(result.error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  const std::optional<StoredValue> after = LoadPath();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, user_path.text);
  EXPECT_EQ(g_environment_broadcasts, 0);
}

}  // namespace
}  // namespace vlm
