/*
 * Checks WriteLogRecord against a real file in the temp directory. The test writes two records and
 * reads the bytes back, then tries a handle opened only for reading and confirms that the error is
 * reported and the file unchanged. The caller's error variable carries the first failure from one
 * call to the next.
 */
#include "app/run_log.h"

#include <gtest/gtest.h>

#include <string>

#include "app/unattended_log.h"
#include "platform/file_helpers.h"
#include "platform/handles.h"

namespace vlm {
namespace {

const wchar_t kStamp[] = L"2026-12-19T09:03:07.045Z";

// Removes a leftover of an earlier run, since CREATE_NEW in the test fails if the file exists.
std::wstring ScratchFile(const wchar_t* name) {
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring path = std::wstring(temp) + name;
  DeleteFileW(path.c_str());
  return path;
}

// Whole records while the writes succeed; after a failed one, nothing more,
// and the first failure's error is kept.
TEST(RunLog, AFailedWriteIsKeptAndEndsTheWritingToThatFile) {
  const std::wstring path = ScratchFile(L"vlm-run-log-test.log");
  {
    UniqueFileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    DWORD error = 0;
    EXPECT_TRUE(WriteLogRecord(file.get(), error, kStamp, kLogKindLog, L"✓ one"));
    EXPECT_TRUE(WriteLogRecord(file.get(), error, kStamp, kLogKindLog, L"two\r\n  more"));
    EXPECT_EQ(error, 0u);
  }
  // The second line of a text repeats the stamp, takes the kind "more" and keeps its two-space
  // indent after the padded kind.
  const std::string written =
      "2026-12-19T09:03:07.045Z log    ✓ one\r\n"
      "2026-12-19T09:03:07.045Z log    two\r\n"
      "2026-12-19T09:03:07.045Z more     more\r\n";
  std::string text;
  ASSERT_TRUE(ReadFileBounded(path, text, 4096));
  EXPECT_EQ(text, written);

  // A handle that cannot write stands for a disk that refuses the record.
  UniqueFileHandle read_only(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(read_only);
  DWORD error = 0;
  EXPECT_FALSE(WriteLogRecord(read_only.get(), error, kStamp, kLogKindResult, L"0 安装完成！"));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // This handle gives ERROR_ACCESS_DENIED, as just seen, so an unchanged ERROR_DISK_FULL shows
  // that the earlier error was kept.
  error = ERROR_DISK_FULL;
  EXPECT_FALSE(WriteLogRecord(read_only.get(), error, kStamp, kLogKindResult, L"0 安装完成！"));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL)) << "the first failure stays";
  // Closed first because the handle does not share delete access, so DeleteFileW below would fail.
  read_only.reset();
  ASSERT_TRUE(ReadFileBounded(path, text, 4096));
  EXPECT_EQ(text, written);
  DeleteFileW(path.c_str());
}

}  // namespace
}  // namespace vlm
