// The state of one install run, shared by the run driver and its stages.
// Stage contract: a stage reads and writes this record, may post log lines and
// progress, and either returns normally or sets `error_message` and returns;
// only the driver reports the failure and posts the done message.
#pragma once

#include <string>

#include "platform/workspace.h"
#include "state/installed_release.h"

namespace vlm {

struct InstallRunState {
  // Inputs from the window.
  std::wstring base_setup_path;
  bool skip_base = false;
  bool no_integrate = false;
  bool repair = false;
  bool unattended = false;  // run by --install: texts name its options, not the window's controls

  std::wstring workspace;             // private directory of this run
  LiveWorkspace workspace_ownership;  // holds it live, then removes it (MakeLiveTempDir)
  std::wstring ssh_keygen_path;       // passed the known-answer test
  std::wstring local_app_data;        // empty when unavailable
  std::wstring base_directory;        // local_app_data\Programs\Velmora
  std::wstring base_program;          // base_directory\Velmora.exe
  bool base_installed = false;        // this run's setup program installed the base product
  std::wstring install_root;          // local_app_data\Velmora-Veridod
  std::wstring bin_directory;         // install_root\bin
  InstalledReleaseState installed;    // what is installed under install_root
  bool allow_downgrade = false;       // a corrupt installation repaired with consent
  std::wstring python_path;           // trusted Python 3.9+
  std::wstring release_archive;       // workspace\veridod-release.tar.gz
  std::wstring release_signature;     // workspace\veridod-release.tar.gz.sig
  std::string entry_point;            // UTF-8 path of installer\entry.py in the extracted tree

  std::wstring error_message;  // setting it ends the run
  bool succeeded = false;

  bool failed() const { return !error_message.empty(); }
};

}  // namespace vlm
