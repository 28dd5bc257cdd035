// The file a download writes its pieces into. It lives with the call until
// every request has finished or been given up; a request thread touches it
// only under its watch's lock, after checking that the watch was not given
// up (UnlessAbandoned), so a thread left blocked never writes into a file its
// caller has closed. Each body is written in order: from byte 0 through the
// file's handle, elsewhere through a handle of its own opened at the body's
// first byte (a positioned write on a shared
// handle is several times slower under some platforms, and a shared file
// position would need a lock across the ranges). The file is shared for
// writing with those handles only: nobody may read it while it is written.
// Includes windows.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "net/download.h"
#include "net/download_rules.h"
#include "platform/handles.h"

namespace vlm {

struct OutputFile {
  std::wstring path;
  UniqueFileHandle handle;
  DWORD open_error = 0;        // why the file could not be created or opened, when it could not
  DownloadInOrderFn in_order;  // told what is written through `handle` (download.h)
};

// Creates the file new (platform/fresh_file.h: nothing is written through a
// name someone planted), at `full_size` bytes when that is not 0.
bool CreateOutput(OutputFile& file, std::uint64_t full_size);

// A whole answer starts an open file again: empty, from byte 0.
bool RestartOutput(OutputFile& file);

// A handle of its own for one body, at `offset`: empty on failure, with
// `file.open_error` set.
UniqueFileHandle OpenBodyWriter(OutputFile& file, std::uint64_t offset);

// Writes `bytes` of `data` at the writer's position, `offset` in the file;
// false when the write fails or is short. What goes through the file's own
// handle (a body from byte 0) is told to `file.in_order` once written.
bool WriteInOrder(const OutputFile& file, HANDLE writer, std::uint64_t offset,
                  const unsigned char* data, DWORD bytes);

// Opens a kept partial for writing more of it; false when it cannot be used:
// a reparse point, a file with more than one name (writing would change the
// other name's file too), or a size that does not hold the record's ranges.
bool OpenKeptOutput(OutputFile& file, const PartialDownload& kept);

// "Cannot open output file <path> (err=<code>)".
std::string CannotOpenText(const OutputFile& file);

}  // namespace vlm
