// The current user's SID and the private DACL.
#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/handles.h"
#include "platform/workspace.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

// Host folder with "ws_link", a symlink to "ws_target" (tests/tools/make-host-links).
std::wstring Links() { return test::HostPathToWindows(VLM_DIR_LINKS); }

// A missing path gives INVALID_FILE_ATTRIBUTES, which has all bits set and would pass the
// directory test if it were not ruled out first.
bool IsDirectory(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(HardenDirectoryAcl, CreatesMissingParents) {
  test::TempDir dir;
  const std::wstring nested = dir / L"a\\b\\c";
  EXPECT_TRUE(HardenDirectoryAcl(nested));
  EXPECT_TRUE(IsDirectory(nested));
}

// The link is confirmed as a reparse point first; if the host link showed as a plain folder, the
// refusal below would test nothing.
TEST(HardenDirectoryAcl, RefusesADirectoryLinkAndLeavesItsTargetAlone) {
  const std::wstring link = Links() + L"\\ws_link";
  const DWORD attributes = GetFileAttributesW(link.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(attributes & FILE_ATTRIBUTE_REPARSE_POINT)
      << "the host link shows as a reparse point";
  EXPECT_FALSE(HardenDirectoryAcl(link));
  EXPECT_TRUE(IsDirectory(Links() + L"\\ws_target"));
}

TEST(HardenDirectoryAcl, LeavesAProtectedDaclWithExactlyUserAndSystem) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "Wine does not store DACLs set with SetSecurityInfo (it synthesises one "
                    "from Unix mode bits), so the hardened DACL cannot be read back";
  }
  // HardenDirectoryAcl is not called here: the DACL read back is the one MakeUniqueTempDir leaves
  // on a new folder.
  const std::wstring path = MakeUniqueTempDir(L"vlm-selftest-");
  ASSERT_FALSE(path.empty());
  // Set up before the first check that can fail, because a failed ASSERT returns from the test and
  // the folder must still be removed.
  ScopeExit cleanup([&] { RemoveTree(path); });

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  // Frees the descriptor at the end of the test. dacl points into that same block, so the owner
  // has to outlive the loop below.
  UniqueLocalMem descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(raw, &control, &revision));
  // Protected means that entries of the parent folder are not inherited, so the two below are the
  // whole list.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A null DACL is not an empty one: it grants everyone full access.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 2);

  // S-1-5-18 is the local system account. The comparison is by position, so the user's entry must
  // come first.
  const std::wstring expected_sids[] = {GetCurrentUserSidString(), L"S-1-5-18"};
  for (DWORD i = 0; i < 2; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // Both flags are needed for files and subfolders created later to get the same access.
    EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&ace->SidStart, &sid));
    // The string comes from LocalAlloc and is freed at the end of each pass.
    UniqueLocalMem sid_owner(sid);
    EXPECT_EQ(std::wstring(sid), expected_sids[i]);
  }
}

TEST(GetCurrentUserSidString, IsAUserSidInStringForm) {
  const std::wstring sid = GetCurrentUserSidString();
  // Searching backwards from position 0 is a prefix test, which an empty string fails too.
  ASSERT_EQ(sid.rfind(L"S-1-", 0), 0u) << sid;
}

}  // namespace
}  // namespace vlm
