// Operating-system facts that decisions are based on, answered in one place.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <string>

namespace vlm {

// Reads the true version through ntdll's RtlGetVersion. Fills both outputs
// whenever the version could be read; true only when it is Windows 10 build
// 19041 or later (or a major version above 10).
bool GetWindowsVersion(std::uint32_t& major, std::uint32_t& build);

// Pure minimum-version rule, shared with callers that word their own refusal.
bool MeetsMinimumWindowsVersion(std::uint32_t major, std::uint32_t build);

bool IsProcessElevated();

// The known folder's path without trailing separator, or empty on failure.
std::wstring GetKnownFolderPath(REFKNOWNFOLDERID folder);

}  // namespace vlm
