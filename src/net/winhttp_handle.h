// Owner for WinHTTP session, connection and request handles. Includes
// winhttp.h, so never include it together with wininet.h.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include "platform/handles.h"

namespace vlm {

struct WinHttpCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};

// Null when empty. Declare session, connection and request owners in that
// order so that scope exit closes them request first.
using UniqueWinHttpHandle = UniqueResource<HINTERNET, nullptr, WinHttpCloser>;

}  // namespace vlm
