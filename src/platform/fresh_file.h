// Files the run creates or rewrites in its own folders are made new: a name
// that exists is removed first when it is the run's own plain file with one
// name, and refused otherwise, so that nothing is ever written through a
// hard link or a reparse point that someone planted under the name. Includes
// windows.h.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/handles.h"

namespace vlm {

// Whether the open handle is a plain file (no folder, no reparse point) with
// exactly one name.
bool IsSingleLinkPlainFile(HANDLE handle);

// Removes `path` when it is a plain file with one name; true also when
// nothing has that name. False, with nothing removed, for a reparse point, a
// folder, a file with more than one name, or one that cannot be opened for
// removal.
bool RemoveOwnFile(const std::wstring& path);

// Creates `path` as a new file opened for `access` with `share` (FILE_SHARE_*
// bits; none by default), after RemoveOwnFile, without following a reparse
// point, and checks the handle with IsSingleLinkPlainFile. An empty handle on
// failure, with the thread's last error set.
UniqueFileHandle CreateFreshFile(const std::wstring& path, DWORD access, DWORD share = 0);

// CreateFreshFile for writing, then `data`. False on any failure; a partial
// file of the run's own may remain.
bool WriteFreshFile(const std::wstring& path, std::string_view data);

}  // namespace vlm
