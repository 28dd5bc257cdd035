/*
 * Finds the script among the running module's own resources and hands out its bytes, stopping with
 * false at the first step that fails.
 */
#include "platform/embedded_resource.h"

#include <windows.h>

#include "platform/file_helpers.h"

namespace vlm {

bool ExtractEmbeddedExtractor(const std::wstring& path, std::string* out) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(kExtractorResourceId), RT_RCDATA);
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(nullptr, found);  // module resources need no freeing
  if (loaded == nullptr) return false;
  const DWORD size = SizeofResource(nullptr, found);
  if (size == 0) return false;
  const void* bytes = LockResource(loaded);
  if (bytes == nullptr) return false;
  const char* text = static_cast<const char*>(bytes);
  // `out` is filled before the file is written, so it holds the script even when the write fails.
  if (out != nullptr) out->assign(text, size);
  if (path.empty()) return true;
  return WriteFileNoReparse(path, text, size);
}

}  // namespace vlm
