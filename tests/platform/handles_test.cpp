/*
 * Checks the owners that close Windows handles: what counts as empty, that a move passes the
 * handle on, and that reset closes it while release does not. Whether a file handle is still open
 * is seen from outside, by trying a second open that sharing rules refuse while the first lives.
 */
#include "platform/handles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

#include "support/wine_test_support.h"

namespace vlm {
namespace {

// Open without sharing, so a second open tells whether the first is still held.
HANDLE OpenAlone(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// CreateFileW reports failure as INVALID_HANDLE_VALUE and CreateEventW as null, so the two owner
// types differ in their empty value; the file owner treats both as empty.
TEST(UniqueResource, AFileOwnerIsEmptyAsInvalidHandleValueAndAsNull) {
  UniqueFileHandle empty;
  EXPECT_EQ(empty.get(), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(empty);
  EXPECT_FALSE(UniqueFileHandle(nullptr));
  EXPECT_FALSE(UniqueFileHandle(INVALID_HANDLE_VALUE));
  UniqueHandle event;
  EXPECT_EQ(event.get(), nullptr);
  EXPECT_FALSE(event);
}

TEST(UniqueResource, TheOwnerClosesOnceAndAMoveHandsItOn) {
  test::TempDir dir;
  const std::wstring path = dir / L"held.txt";
  ASSERT_TRUE(test::WriteTestFile(path, "x"));
  UniqueFileHandle first(OpenAlone(path));
  ASSERT_TRUE(first);
  UniqueFileHandle second = std::move(first);
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): what a move leaves
  EXPECT_FALSE(first);
  EXPECT_EQ(first.get(), INVALID_HANDLE_VALUE);  // NOLINT(clang-analyzer-cplusplus.Move): as above
  // If this open did succeed, the temporary would close it at the end of the statement, so the
  // probe leaves no hold behind.
  EXPECT_FALSE(UniqueFileHandle(OpenAlone(path))) << "the moved handle is still open";
  second.reset();
  EXPECT_TRUE(UniqueFileHandle(OpenAlone(path))) << "reset closed it";

  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  // From here the raw handle has no owner and must be closed by hand.
  const HANDLE raw = event.release();
  EXPECT_FALSE(event);
  // The event is never set, so an open handle gives WAIT_TIMEOUT at once; a closed one would give
  // WAIT_FAILED.
  EXPECT_NE(WaitForSingleObject(raw, 0), WAIT_FAILED) << "release leaves the handle open";
  CloseHandle(raw);
}

}  // namespace
}  // namespace vlm
