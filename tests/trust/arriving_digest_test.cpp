#include "trust/arriving_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::TempDir;
using test::WriteTestFile;

std::string Pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

// One run told as a download writes it: `size` bytes of `bytes` from
// `offset`, in pieces of 16 KiB or less.
struct Told {
  std::size_t offset;
  std::size_t size;
  const std::string* bytes;
};

// Whatever a download tells in order (a whole stream, a first range, a
// stream that starts again from byte 0, a gap, more than the queue holds at
// once), the digest finished by reading the rest of the file is the whole
// file's: what is hashed while it arrives is exactly the file's first bytes.
TEST(ArrivingDigest, FinishesAsTheWholeFilesDigestWhateverWasTold) {
  const std::size_t size = std::size_t{3} * 1024 * 1024 + 5;
  const std::string file = Pattern(size, 1);
  const std::string earlier = Pattern(size, 7);  // a first answer that a whole one replaced
  struct Case {
    const char* name;
    std::vector<Told> told;
  };
  const std::vector<Case> cases = {
      {"nothing told", {}},
      {"one stream, all of it", {{0, size, &file}}},
      {"a first range", {{0, size / 4, &file}}},
      {"started again at byte 0", {{0, 100000, &earlier}, {0, size, &file}}},
      {"a gap: later bytes are left to the read-back",
       {{0, 50000, &file}, {60000, 10000, &file}, {50000, 10000, &file}}},
      {"a gap, then the file again from byte 0",
       {{0, 50000, &file}, {90000, 10, &file}, {0, size, &file}}},
  };
  TempDir dir;
  const std::wstring path = dir / L"arrived.bin";
  ASSERT_TRUE(WriteTestFile(path, file));
  std::string expected;
  ASSERT_TRUE(Sha256Hex(file, expected));
  for (const Case& c : cases) {
    ArrivingDigest digest;
    ASSERT_TRUE(StartArrivingDigest(digest)) << c.name;
    const DownloadInOrderFn tell = TellArrivingDigest(digest);
    for (const Told& run : c.told) {
      for (std::size_t at = 0; at < run.size; at += 16384) {
        const std::size_t piece = std::min<std::size_t>(16384, run.size - at);
        tell(run.offset + at,
             reinterpret_cast<const unsigned char*>(run.bytes->data()) + run.offset + at,
             static_cast<std::uint32_t>(piece));
      }
    }
    std::string found;
    std::uint64_t count = 0;
    Sha256Stream& stream = FinishArrivingDigest(digest);
    EXPECT_LE(stream.bytes, size) << c.name;
    ASSERT_TRUE(Sha256FileRestHex(path, stream, found, count)) << c.name;
    EXPECT_EQ(found, expected) << c.name;
    EXPECT_EQ(count, size) << c.name;
  }
}

// A run that is dropped unfinished (a failed download) ends its thread.
TEST(ArrivingDigest, EndsItsThreadWhenDroppedUnfinished) {
  const std::string bytes = Pattern(std::size_t{1024} * 1024, 3);
  for (int i = 0; i < 20; ++i) {
    ArrivingDigest digest;
    ASSERT_TRUE(StartArrivingDigest(digest));
    const DownloadInOrderFn tell = TellArrivingDigest(digest);
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
      tell(at, reinterpret_cast<const unsigned char*>(bytes.data()) + at, 16384);
    }
  }
}

}  // namespace
}  // namespace vlm
