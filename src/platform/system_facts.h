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

// The system's message for a Windows error code in the user's language, from
// `module`'s message table (a loaded DLL, such as winhttp.dll) when one is
// given, then from the system's; empty when neither has one.
std::wstring SystemErrorMessage(std::uint32_t code, HMODULE module = nullptr);

// The known folder's path without trailing separator, or empty on failure.
std::wstring GetKnownFolderPath(REFKNOWNFOLDERID folder);

// The running executable's full path; empty on failure.
std::wstring RunningImagePath();

}  // namespace vlm
