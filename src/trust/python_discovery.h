// The choice of the Python interpreter that runs the release's scripts.
#pragma once

#include <string>

namespace vlm {

// The base product's own runtime (`base_directory`\python\python.exe) first,
// then python.exe in each absolute PATH entry that is neither the Store's
// alias folder nor the current directory (in any letter case, with trailing
// separators or through a link). The first candidate that passes the isolated
// version probe (Python 3.9 or later) is returned exactly as formed; empty
// when none does. Starts at most one probe per candidate; no message.
// `base_just_installed`: the base product was installed by this run, so its
// runtime counts as a file the run has just written (platform/held_files.h).
std::wstring FindTrustedPython(const std::wstring& base_directory,
                               bool base_just_installed = false);

}  // namespace vlm
