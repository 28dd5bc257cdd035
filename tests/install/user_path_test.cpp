#include "install/user_path.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vlm {
namespace {

const std::wstring kBin = L"C:\\users\\Tester\\AppData\\Local\\Velmora-Veridod\\bin";

struct StoredValue {
  DWORD type = REG_NONE;
  std::wstring text;  // without the terminating null
};

HKEY OpenEnvironment() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE, nullptr, &key, nullptr),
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
      {"trailing backslashes", StoredValue{REG_EXPAND_SZ, kBin + L"\\\\;C:\\Windows"}, std::nullopt},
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
    AddToUserPath(kBin);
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
  AddToUserPathWithReader(kBin, GrowsBetweenReads);
  const std::optional<StoredValue> after = LoadPath();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->text, user_path.text);
  EXPECT_EQ(g_environment_broadcasts, 0);
}

}  // namespace
}  // namespace vlm
