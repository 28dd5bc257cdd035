// The shipped executable's embedded manifest, version block and imports, read
// with the loader's own resource and version APIs.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wine_test_support.h"

namespace {

std::wstring InstallerPath() { return vlm::test::HostPathToWindows(VLM_INSTALLER_EXE); }

std::string ReadResource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return std::string();
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::string();
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

TEST(InstallerResources, ManifestAsksForNoElevationAndDeclaresCommonControls6AndDpi) {
  HMODULE module = LoadLibraryExW(InstallerPath().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  const std::string manifest = ReadResource(module, RT_MANIFEST, MAKEINTRESOURCEW(1));
  FreeLibrary(module);
  ASSERT_FALSE(manifest.empty());
  for (const char* needle : {
           "level=\"asInvoker\"",
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           ">true/pm</dpiAware>",
           ">PerMonitorV2</dpiAwareness>",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
       }) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}

TEST(InstallerResources, VersionBlock) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(InstallerPath().c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(InstallerPath().c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(0, 1));   // 1.0
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 10));  // .10.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(0, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 10));

  const struct {
    const wchar_t* name;
    const wchar_t* value;
  } strings[] = {
      {L"CompanyName", L"Velmora"},
      {L"ProductName", L"Velmora-Veridod"},
      {L"FileDescription", L"Velmora-Veridod Official Windows Installer"},
      {L"InternalName", L"Velmora-Veridod-Installer"},
      {L"OriginalFilename", L"Velmora-Veridod-Installer-v1.0.10-win64.exe"},
      {L"FileVersion", L"1.0.10.0"},
      {L"ProductVersion", L"1.0.10.0"},
  };
  for (const auto& s : strings) {
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
    ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
;
    EXPECT_EQ(std::wstring(value), s.value);
  }
}

}  // namespace
