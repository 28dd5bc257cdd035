/*
 * Opens, restarts and writes the one file that a download's bodies share. CreateOutput or
 * OpenKeptOutput has to fill `file.handle` first, because the other file operations work on that
 * handle or reopen from it. A failed create, restart or reopen leaves its code in `open_error` for
 * CannotOpenText.
 */
#include "net/download_output.h"

#include "platform/fresh_file.h"
#include "platform/text_encoding.h"

namespace vlm {

bool CreateOutput(OutputFile& file, std::uint64_t full_size) {
  file.handle = CreateFreshFile(file.path, GENERIC_WRITE, FILE_SHARE_WRITE);
  if (!file.handle) {
    file.open_error = GetLastError();
    return false;
  }
  if (full_size != 0) {
    // Sets the length without moving the handle's position, so a body from byte 0 still begins
    // there.
    FILE_END_OF_FILE_INFO size = {};
    size.EndOfFile.QuadPart = static_cast<LONGLONG>(full_size);
    if (!SetFileInformationByHandle(file.handle.get(), FileEndOfFileInfo, &size, sizeof(size))) {
      file.open_error = GetLastError();
      return false;
    }
  }
  return true;
}

bool RestartOutput(OutputFile& file) {
  LARGE_INTEGER start = {};
  // SetEndOfFile cuts at the current position, so the move to 0 comes first.
  if (!SetFilePointerEx(file.handle.get(), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(file.handle.get())) {
    file.open_error = GetLastError();
    return false;
  }
  return true;
}

UniqueFileHandle OpenBodyWriter(OutputFile& file, std::uint64_t offset) {
  // FILE_SHARE_WRITE is needed here: `file.handle` already has write access, and the reopen would
  // fail without it.
  UniqueFileHandle writer(ReOpenFile(file.handle.get(), GENERIC_WRITE, FILE_SHARE_WRITE, 0));
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!writer || !SetFilePointerEx(writer.get(), at, nullptr, FILE_BEGIN)) {
    file.open_error = GetLastError();
    return UniqueFileHandle();
  }
  return writer;
}

bool WriteInOrder(const OutputFile& file, HANDLE writer, std::uint64_t offset,
                  const unsigned char* data, DWORD bytes) {
  DWORD written = 0;
  if (!WriteFile(writer, data, bytes, &written, nullptr) || written != bytes) return false;
  if (file.in_order && writer == file.handle.get()) file.in_order(offset, data, bytes);
  return true;
}

bool OpenKeptOutput(OutputFile& file, const PartialDownload& kept) {
  file.handle.reset(CreateFileW(file.path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.handle) return false;
  LARGE_INTEGER size = {};
  // `kept.complete` must not be empty. With a last range ending at 300 and a total of 500, sizes
  // 300 to 500 pass.
  if (!IsSingleLinkPlainFile(file.handle.get()) || !GetFileSizeEx(file.handle.get(), &size) ||
      static_cast<std::uint64_t>(size.QuadPart) < kept.complete.back().end ||
      static_cast<std::uint64_t>(size.QuadPart) > kept.total) {
    // Emptied because PrepareOutput creates a file only when no handle is open.
    file.handle.reset();
    return false;
  }
  return true;
}

std::string CannotOpenText(const OutputFile& file) {
  std::string text = "Cannot open output file " + WideToUtf8(file.path);
  if (file.open_error != 0) text += " (err=" + std::to_string(file.open_error) + ")";
  return text;
}

}  // namespace vlm
