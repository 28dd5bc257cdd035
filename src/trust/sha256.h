// SHA-256 through the system's cryptography provider (CNG), as 64 lower-case
// hex digits. Each call opens and closes its own provider; no state is kept.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vlm {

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
