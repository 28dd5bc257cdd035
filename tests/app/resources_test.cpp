// The shipped executable's embedded manifest, icon, version block and imports,
// read with the loader's own resource and version APIs.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/wine_test_support.h"

namespace {

// Checks what the built installer carries as resources, without starting it. The manifest and icon
// tests map the executable as data and fetch raw bytes through ReadResource, while the version
// test goes through the version API and needs no module handle. The icon test first parses the
// group directory and follows its ids to the single images, then has the system load the same icon
// at each size and inspects the pixels. The tests share no state, so they can run in any order.
std::wstring InstallerPath() { return vlm::test::HostPathToWindows(VLM_INSTALLER_EXE); }

// Returns a copy of the resource's bytes, so the result stays usable after FreeLibrary. A resource
// that is missing or can't be loaded gives an empty string, which callers must check before
// indexing. Note that FindResourceW takes the name before the type, the reverse of this parameter
// order.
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
  // The needles are matched as raw bytes, so a change of attribute order, quoting or spacing in
  // the manifest fails here even if the XML means the same.
  for (const char* needle : {
           "level=\"asInvoker\"", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           ">true/pm</dpiAware>", ">PerMonitorV2</dpiAwareness>",
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
       }) {
    EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
  }
}

TEST(InstallerResources, IconOneHoldsEverySizeAndLoadsAtEach) {
  HMODULE module = LoadLibraryExW(InstallerPath().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  // The group directory: a 6-byte header, then 14-byte entries (width and
  // height 0 mean 256, then colours, reserved, planes, bit count, bytes, id).
  const std::string group = ReadResource(module, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u);
  // Reads a little-endian 16-bit value: bytes 20 00 (hex) give 32. The casts to unsigned char keep
  // a byte of 0x80 or more from being sign-extended into the upper bits.
  const auto u16 = [&group](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(group[at]) |
                                 static_cast<unsigned char>(group[at + 1]) << 8);
  };
  const unsigned count = u16(4);
  // The exact size also bounds the reads in the loop below: five entries make 6 + 14 * 5 = 76
  // bytes.
  ASSERT_EQ(group.size(), 6u + 14u * count);
  std::vector<int> sizes;
  for (unsigned i = 0; i < count; ++i) {
    const size_t entry = 6 + 14 * i;
    const int width = static_cast<unsigned char>(group[entry]);
    EXPECT_EQ(group[entry], group[entry + 1]) << "square";
    EXPECT_EQ(u16(entry + 6), 32u) << "32-bit colour with alpha";
    sizes.push_back(width == 0 ? 256 : width);
    // Each image is what its entry says: a DIB of that width (height doubled
    // for the mask) or a PNG of that size.
    const std::string image = ReadResource(module, RT_ICON, MAKEINTRESOURCEW(u16(entry + 12)));
    // 40 bytes cover a whole BITMAPINFOHEADER and also the PNG width field at offsets 16 to 19, so
    // both branches below read within the image.
    ASSERT_GE(image.size(), 40u);
    std::uint32_t image_width = 0;
    if (image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
      const unsigned char* ihdr = reinterpret_cast<const unsigned char*>(image.data()) + 16;
      // PNG stores the width big-endian, unlike the directory: 00 00 01 00 is 256.
      image_width =
          static_cast<std::uint32_t>(ihdr[0]) << 24 | ihdr[1] << 16 | ihdr[2] << 8 | ihdr[3];
    } else {
      BITMAPINFOHEADER header;
      std::memcpy(&header, image.data(), sizeof header);
      image_width = static_cast<std::uint32_t>(header.biWidth);
      EXPECT_EQ(header.biHeight, 2 * header.biWidth);
      EXPECT_EQ(header.biBitCount, 32);
    }
    EXPECT_EQ(image_width, static_cast<std::uint32_t>(sizes.back()));
  }
  // The comparison includes order, so the directory must list its images from smallest to largest.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 256}));

  for (int size : {16, 24, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HICON icon =
        static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info = {};
    // GetIconInfo creates new bitmaps for colour and mask that the caller owns, hence the two
    // DeleteObject calls besides DestroyIcon.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP colour = {};
    ASSERT_EQ(GetObjectW(info.hbmColor, sizeof colour, &colour), static_cast<int>(sizeof colour));
    EXPECT_EQ(colour.bmWidth, size);
    EXPECT_EQ(colour.bmHeight, size);
    // Read back as 32-bit pixels: the picture covers most of the square, and
    // its rounded corners let the background through.
    BITMAPINFO format = {};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = size;
    // A negative height asks for rows from the top down, which makes pixels[0] the top left
    // corner; with a positive height it would be the bottom left.
    format.bmiHeader.biHeight = -size;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    std::vector<std::uint32_t> pixels(static_cast<size_t>(size) * size);
    HDC screen = GetDC(nullptr);
    EXPECT_EQ(GetDIBits(screen, info.hbmColor, 0, size, pixels.data(), &format, DIB_RGB_COLORS),
              size);
    ReleaseDC(nullptr, screen);
    size_t opaque = 0;
    for (std::uint32_t pixel : pixels) opaque += (pixel >> 24) == 0xFF;
    // More than half must be fully opaque: at size 16, at least 129 of 256 pixels.
    EXPECT_GT(opaque * 2, pixels.size()) << "opaque pixels";
    EXPECT_LT(pixels[0] >> 24, 0xFFu) << "alpha of the top left corner";
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
  FreeLibrary(module);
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
  // MAKELONG takes the low word first, so the major number is the second argument: MAKELONG(0, 1)
  // is 0x00010000.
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
      {L"LegalCopyright", L"Copyright (C) 2026 Velmora"},
      {L"OriginalFilename", L"Velmora-Veridod-Installer-v1.0.10-win64.exe"},
      {L"FileVersion", L"1.0.10.0"},
      {L"ProductVersion", L"1.0.10.0"},
  };
  for (const auto& s : strings) {
    wchar_t* value = nullptr;
    // The table name joins the language and the code page, four hex digits each; strings stored
    // under another pair are not found.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + s.name;
    // On success value points into block, so nothing is freed here and block must outlive it. The
    // assertion stops the test before a null value could be read.
    ASSERT_TRUE(
        VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
    EXPECT_EQ(std::wstring(value), s.value);
  }
}

}  // namespace
