/*
 * Computes SHA-256 digests through CNG for memory blocks, byte streams, files and copies in
 * progress. The in-memory call and the copying call hold their handles locally, while the file
 * calls work on a Sha256Stream that is started, fed in order and finished once. Sha256FileHex
 * hands a fresh stream to Sha256FileRestHex, so a whole file and the tail of a partly hashed one
 * go through the same read loop. Output parameters are written only once the digest is finished,
 * so a caller's old values survive a failure.
 */
#include "trust/sha256.h"

#include <vector>

#include "platform/file_helpers.h"

namespace vlm {
namespace {

// BCryptFinishHash wants exactly the algorithm's digest length, so this sizes both the buffers and
// the length passed with them.
constexpr DWORD kDigestBytes = 32;
constexpr DWORD kFileChunk = 65536;

using UniqueAlgorithm = UniqueResource<BCRYPT_ALG_HANDLE, nullptr, Sha256AlgorithmCloser>;
using UniqueHash = UniqueResource<BCRYPT_HASH_HANDLE, nullptr, Sha256HashCloser>;

// Success and informational codes are zero or positive; warnings and errors have the top bit set
// and are negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// The hash is created from the provider, so owners declare the algorithm first and C++ destroys
// the hash before it. The null hash object leaves its memory to CNG, and the null secret makes
// this a plain hash, not an HMAC.
bool OpenSha256(UniqueAlgorithm& algorithm, UniqueHash& hash) {
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  return Succeeded(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0));
}

// High half first: 0xA5 gives index 10, then 5, so "a5".
std::string ToHex(const unsigned char (&digest)[kDigestBytes]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{2} * kDigestBytes);
  for (unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace

bool Sha256Hex(const void* data, std::uint32_t length, std::string& digest_hex) {
  UniqueAlgorithm algorithm;
  if (!Succeeded(
          BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return false;
  }
  DWORD digest_length = 0;
  ULONG written = 0;
  // The length is confirmed before a 32-byte stack buffer is handed to the provider.
  if (!Succeeded(BCryptGetProperty(algorithm.get(), BCRYPT_HASH_LENGTH,
                                   reinterpret_cast<PUCHAR>(&digest_length), sizeof(digest_length),
                                   &written, 0)) ||
      digest_length != kDigestBytes) {
    return false;
  }
  UniqueHash hash;
  if (!Succeeded(BCryptCreateHash(algorithm.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) {
    return false;
  }
  // CNG takes a non-const pointer but does not write through it.
  unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  unsigned char digest[kDigestBytes] = {};
  if (!Succeeded(BCryptHashData(hash.get(), bytes, length, 0)) ||
      !Succeeded(BCryptFinishHash(hash.get(), digest, kDigestBytes, 0))) {
    return false;
  }
  digest_hex = ToHex(digest);
  return true;
}

bool StartSha256(Sha256Stream& stream) {
  // The old hash goes before OpenSha256 replaces the provider it was created from.
  stream.hash.reset();
  stream.bytes = 0;
  stream.failed = !OpenSha256(stream.algorithm, stream.hash);
  return !stream.failed;
}

bool AddToSha256(Sha256Stream& stream, const void* data, std::uint32_t length) {
  // A stream that was never started, or is already finished, has `failed` false but no hash, so
  // both tests are needed.
  if (stream.failed || !stream.hash) return false;
  // CNG takes a non-const pointer but does not write through it.
  unsigned char* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  if (!Succeeded(BCryptHashData(stream.hash.get(), bytes, length, 0))) {
    stream.failed = true;
    return false;
  }
  // Counted only after the hash took the piece, because Sha256FileRestHex uses this as the file
  // offset to resume from.
  stream.bytes += length;
  return true;
}

bool FinishSha256Hex(Sha256Stream& stream, std::string& digest_hex) {
  if (stream.failed || !stream.hash) return false;
  unsigned char digest[kDigestBytes] = {};
  const bool finished = Succeeded(BCryptFinishHash(stream.hash.get(), digest, kDigestBytes, 0));
  // Dropped whether or not the finish worked; the empty handle is what makes later adds and
  // finishes return false.
  stream.hash.reset();
  if (!finished) return false;
  digest_hex = ToHex(digest);
  return true;
}

bool Sha256FileHex(const std::wstring& path, std::string& digest_hex, std::uint64_t& byte_count) {
  Sha256Stream stream;
  return StartSha256(stream) && Sha256FileRestHex(path, stream, digest_hex, byte_count);
}

bool Sha256FileRestHex(const std::wstring& path, Sha256Stream& stream, std::string& digest_hex,
                       std::uint64_t& byte_count) {
  if (stream.failed || !stream.hash) return false;
  // Sharing for read only: nobody may write or delete the file while it is hashed.
  UniqueFileHandle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return false;
  // Judged on the handle that is read, so the tested and the hashed file are one.
  if (!HandleAttributesExclude(file.get(),
                               FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  // With 100000 bytes hashed and a file of 150000, reading starts at offset 100000. The size test
  // is needed because Windows lets the pointer move past the end, where the first read would
  // return 0 and pass for a normal end of file.
  if (stream.bytes != 0) {
    LARGE_INTEGER size = {};
    LARGE_INTEGER from = {};
    from.QuadPart = static_cast<LONGLONG>(stream.bytes);
    if (!GetFileSizeEx(file.get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) < stream.bytes ||
        !SetFilePointerEx(file.get(), from, nullptr, FILE_BEGIN)) {
      return false;
    }
  }

  std::vector<unsigned char> buffer(kFileChunk, 0);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), kFileChunk, &got, nullptr)) return false;
    if (got == 0) break;  // end of file
    if (!AddToSha256(stream, buffer.data(), got)) return false;
  }
  if (!FinishSha256Hex(stream, digest_hex)) return false;
  byte_count = stream.bytes;
  return true;
}

Sha256CopyResult Sha256CopyHex(HANDLE source, HANDLE target, HANDLE stop, std::string& digest_hex,
                               std::uint64_t& byte_count) {
  UniqueAlgorithm algorithm;
  UniqueHash hash;
  if (!OpenSha256(algorithm, hash)) return Sha256CopyResult::kHashFailed;
  std::vector<unsigned char> buffer(kFileChunk, 0);
  std::uint64_t total = 0;
  for (;;) {
    // A zero time-out only polls the event, so the copy never waits here.
    if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      return Sha256CopyResult::kStopped;
    }
    DWORD got = 0;
    if (!ReadFile(source, buffer.data(), kFileChunk, &got, nullptr)) {
      return Sha256CopyResult::kReadFailed;
    }
    if (got == 0) break;  // end of file
    DWORD written = 0;
    // Written before it is hashed, so the digest never covers bytes the target did not take; a
    // short write counts as a failure.
    if (!WriteFile(target, buffer.data(), got, &written, nullptr) || written != got) {
      return Sha256CopyResult::kWriteFailed;
    }
    total += got;
    if (!Succeeded(BCryptHashData(hash.get(), buffer.data(), got, 0))) {
      return Sha256CopyResult::kHashFailed;
    }
  }
  // An empty source also arrives here and ends as kCopied with a count of 0.
  unsigned char digest[kDigestBytes] = {};
  if (!Succeeded(BCryptFinishHash(hash.get(), digest, kDigestBytes, 0))) {
    return Sha256CopyResult::kHashFailed;
  }
  digest_hex = ToHex(digest);
  byte_count = total;
  return Sha256CopyResult::kCopied;
}

}  // namespace vlm
