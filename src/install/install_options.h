// What one install run is asked to do: the window's setup-path field and two
// check boxes, or the command line's options, and the answer to the repair
// question. Win32-free: the command line's rules build it on the host too.
#pragma once

#include <string>

namespace vlm {

struct InstallOptions {
  std::wstring base_setup_path;  // a local base setup program; empty: the pinned download
  bool skip_base = false;        // do not install the base product
  bool no_integrate = false;     // passed to the core installer as --no-integrate
  bool repair = false;           // consent to repair a corrupt installation
  std::wstring kit_dir;          // --from DIR: install from this offline kit, with no request
  std::wstring layout_dir;       // --layout DIR: make an offline kit there instead of installing
};

}  // namespace vlm
