/*
 * These tests pin down the SHA-256 helpers. Published vectors check the in-memory hash first, and
 * that hash then supplies the expected digest for generated files read from disk. Other cases
 * cover paths that must be refused and a running stream that is completed from a file. Each test
 * that writes files works in its own TempDir.
 */
#include "trust/sha256.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::TempDir;
using test::WriteTestFile;

const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The product's low byte repeats every 256 bytes, so the shifted term is mixed in to make distant
// blocks differ. For example, index 0 gives 0, while index 65536 gives 0 ^ 128, or 0x80. A reader
// that hashed the first 64 KiB twice would therefore produce a wrong digest.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

TEST(Sha256Hex, KnownVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", kEmptyDigest},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // Starting with text in the output shows that the digest replaces old content instead of being
    // appended to it.
    std::string digest = "previous";
    ASSERT_TRUE(Sha256Hex(c.message.data(), static_cast<std::uint32_t>(c.message.size()), digest));
    EXPECT_EQ(digest, c.digest) << c.message.size() << " bytes";
  }
  // A null pointer is valid input when the length is zero, and it must give the same digest as an
  // empty string.
  std::string digest;
  ASSERT_TRUE(Sha256Hex(nullptr, 0, digest));
  EXPECT_EQ(digest, kEmptyDigest);
}

TEST(Sha256FileHex, HashesWholeFilesAcrossChunkBoundaries) {
  TempDir dir;
  // The sizes sit on and one byte either side of 65536, then span several such blocks with a
  // 5-byte tail, where a lost or repeated partial read would show.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 3 * 65536 + 5};
  for (std::size_t size : sizes) {
    const std::string bytes = Pattern(size);
    const std::wstring path = dir / (L"file-" + std::to_wstring(size));
    ASSERT_TRUE(WriteTestFile(path, bytes));
    std::string expected;
    ASSERT_TRUE(Sha256Hex(bytes, expected));
    std::string digest;
    // 12345 matches none of the sizes, so the count check passes only if the call writes the
    // value, including 0 for the empty file.
    std::uint64_t count = 12345;
    ASSERT_TRUE(Sha256FileHex(path, digest, count)) << size;
    EXPECT_EQ(digest, expected) << size;
    EXPECT_EQ(count, size);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::string digest;
  std::uint64_t count = 0;
  ASSERT_TRUE(Sha256FileHex(dir / L"file-0", digest, count));
  EXPECT_EQ(digest, kEmptyDigest);
}

TEST(Sha256FileHex, RefusesDirectoriesLinksAndMissingFiles) {
  TempDir dir;
  std::string digest;
  std::uint64_t count = 0;
  EXPECT_FALSE(Sha256FileHex(dir.path(), digest, count));
  EXPECT_FALSE(Sha256FileHex(dir / L"missing", digest, count));
  const std::wstring link = test::HostPathToWindows(VLM_TRUST_LINKS) + L"\\dir_link";
  EXPECT_FALSE(Sha256FileHex(link, digest, count));
}

TEST(Sha256FileHex, RefusesAFileLinkToARegularFile) {
  TempDir dir;
  const std::wstring target = dir / L"target.bin";
  const std::wstring link = dir / L"link.bin";
  ASSERT_TRUE(WriteTestFile(target, "data"));
  // Creating a link can fail in some environments; a non-empty reason skips the test, so a setup
  // problem isn't reported as a hashing failure.
  if (const std::string why = test::MakeFileLink(link, target); !why.empty()) GTEST_SKIP() << why;
  std::string digest;
  std::uint64_t count = 0;
  EXPECT_FALSE(Sha256FileHex(link, digest, count));
}

TEST(Sha256FileHex, RefusesAFileThatSomeoneHoldsForWriting) {
  TempDir dir;
  const std::wstring path = dir / L"busy.bin";
  ASSERT_TRUE(WriteTestFile(path, "data"));
  // The writer shares both reading and writing, so its own share mode does not block a reader. The
  // refusal has to come from the hashing side not tolerating an open write handle.
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  std::string digest;
  std::uint64_t count = 0;
  EXPECT_FALSE(Sha256FileHex(path, digest, count));
  // Once the handle is closed the same path must hash, which ties the earlier refusal to the
  // writer and not to the file.
  CloseHandle(writer);
  EXPECT_TRUE(Sha256FileHex(path, digest, count));
  EXPECT_EQ(count, 4u);
}

// A digest grown over a file's first bytes as they were written, finished by
// reading the rest: the whole file's digest, at every split point (chunk
// edges included); a stream that hashed more than the file holds is refused.
TEST(Sha256FileRestHex, FinishesWhatWasHashedAsTheFileArrived) {
  TempDir dir;
  const std::size_t size = 2 * 65536 + 7;
  const std::string bytes = Pattern(size);
  const std::wstring path = dir / L"arrived.bin";
  ASSERT_TRUE(WriteTestFile(path, bytes));
  std::string expected;
  ASSERT_TRUE(Sha256Hex(bytes, expected));
  // The ends matter most: 0 leaves the whole file to be read, and size leaves nothing, yet both
  // must give the full digest.
  for (std::size_t hashed : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, size - 1, size}) {
    Sha256Stream stream;
    ASSERT_TRUE(StartSha256(stream));
    // Fed in uneven pieces, as bodies arrive.
    for (std::size_t at = 0; at < hashed; at += 5000) {
      // The last piece is cut to what remains: for 65536 bytes, thirteen pieces of 5000 are
      // followed by one of 536.
      const std::size_t piece = std::min<std::size_t>(5000, hashed - at);
      ASSERT_TRUE(AddToSha256(stream, bytes.data() + at, static_cast<std::uint32_t>(piece)));
    }
    std::string digest;
    std::uint64_t count = 0;
    ASSERT_TRUE(Sha256FileRestHex(path, stream, digest, count)) << hashed;
    EXPECT_EQ(digest, expected) << hashed;
    // The count covers the whole file, including the bytes hashed before the call, not just the
    // rest that was read.
    EXPECT_EQ(count, size) << hashed;
    EXPECT_FALSE(AddToSha256(stream, "x", 1)) << "a finished stream takes no more bytes";
  }
  Sha256Stream longer;
  ASSERT_TRUE(StartSha256(longer));
  // One extra byte makes the stream 131080 bytes long against a file of 131079, the smallest
  // possible overrun.
  const std::string more = bytes + "!";
  ASSERT_TRUE(AddToSha256(longer, more.data(), static_cast<std::uint32_t>(more.size())));
  std::string digest;
  std::uint64_t count = 0;
  EXPECT_FALSE(Sha256FileRestHex(path, longer, digest, count));
}

}  // namespace
}  // namespace vlm
