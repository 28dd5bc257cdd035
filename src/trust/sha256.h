// SHA-256 through the system's cryptography provider (CNG), as 64 lower-case
// hex digits. Each call opens and closes its own provider; the only state kept
// between calls is a Sha256Stream's, fed by its owner piece by piece.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handles.h"

namespace vlm {

struct Sha256AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct Sha256HashCloser {
  void operator()(BCRYPT_HASH_HANDLE h) const { BCryptDestroyHash(h); }
};

// A digest under way over the first `bytes` bytes of something, fed in
// order. A failed step leaves it unusable (`failed`); it is finished once.
struct Sha256Stream {
  UniqueResource<BCRYPT_ALG_HANDLE, nullptr, Sha256AlgorithmCloser> algorithm;
  UniqueResource<BCRYPT_HASH_HANDLE, nullptr, Sha256HashCloser> hash;
  std::uint64_t bytes = 0;
  bool failed = false;
};

// Starts `stream` over no bytes (an earlier digest of it is dropped).
bool StartSha256(Sha256Stream& stream);

// Adds `length` bytes that follow the ones already added.
bool AddToSha256(Sha256Stream& stream, const void* data, std::uint32_t length);

// The digest of every byte added; the stream takes no more bytes after it.
bool FinishSha256Hex(Sha256Stream& stream, std::string& digest_hex);

// Replaces `digest_hex` with the digest of the bytes; leaves it alone on false.
bool Sha256Hex(const void* data, std::uint32_t length, std::string& digest_hex);
inline bool Sha256Hex(std::string_view data, std::string& digest_hex) {
  if (data.size() > UINT32_MAX) return false;
  return Sha256Hex(data.data(), static_cast<std::uint32_t>(data.size()), digest_hex);
}

// Streams the file through a 64 KiB buffer. Refuses a directory or a reparse
// point (judged on the handle that is read) and a file that anyone holds open
// for writing or deleting. True when the file was read to its end; then
// `digest_hex` and `byte_count` describe every byte read.
bool Sha256FileHex(const std::wstring& path, std::string& digest_hex, std::uint64_t& byte_count);

// The same for a file whose first `stream.bytes` bytes `stream` has already
// hashed (as they were written): only the rest is read, from that offset to
// the file's end, and the digest finished. A file shorter than the bytes
// hashed is refused. True when the file was read to its end; then
// `digest_hex` and `byte_count` describe the whole file. `stream` is used up
// either way.
bool Sha256FileRestHex(const std::wstring& path, Sha256Stream& stream, std::string& digest_hex,
                       std::uint64_t& byte_count);

enum class Sha256CopyResult {
  kCopied,       // read to its end, every byte written; `digest_hex` and `byte_count` set
  kReadFailed,   // the source could not be read
  kWriteFailed,  // the target took fewer bytes than it was given
  kHashFailed,   // the system's provider failed
  kStopped,      // `stop` was set
};

// Copies `source` from where it stands to its end into `target` through a
// 64 KiB buffer, hashing each piece as it is written, so the digest is that
// of the bytes the copy holds and the file is read once. `stop`, when not
// null, is looked at before every piece: once set, the pass ends at once.
// The caller owns both handles and what is left in `target` on failure.
Sha256CopyResult Sha256CopyHex(HANDLE source, HANDLE target, HANDLE stop, std::string& digest_hex,
                               std::uint64_t& byte_count);

}  // namespace vlm
