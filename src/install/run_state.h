// The state of one install run, shared by the run driver and its stages.
// Stage contract: a stage reads and writes this record, may post log lines and
// progress, and either returns normally or sets `error_message` and returns;
// only the driver reports the failure and posts the done message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "install/install_options.h"
#include "install/inventory_rules.h"
#include "platform/workspace.h"
#include "state/installed_release.h"

namespace vlm {

// Where the progress bar stands while a step runs, as the run's table gives
// it: `from` is the position of the step's first status line and `to` of its
// last (equal when it has one). A step without status lines has both where
// the step before left the bar; a step that skips its work (the base product
// step with the product present) posts nothing and leaves the bar where it
// is. A download moves the bar from the status posted before it towards the
// one posted after it: the base setup program from its step's `from` to its
// `to`, the release archive from its step's `to` to `next_from`.
struct ProgressBand {
  int from = 0;
  int to = 0;
  int next_from = 0;  // where the next step's band starts; 100 after the last step
};

struct InstallRunState {
  InstallOptions options;   // what the window, the command line or a test asked for
  bool unattended = false;  // run by --install: texts name its options, not the window's controls
  ProgressBand band;        // the running step's, handed over by the driver before it starts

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
  bool python_just_written = false;   // the base product's runtime, installed by this run
  std::wstring release_archive;       // workspace\veridod-release.tar.gz
  std::wstring release_signature;     // workspace\veridod-release.tar.gz.sig
  std::string entry_point;            // UTF-8 path of installer\entry.py in the extracted tree
  std::wstring kit_base_setup;        // --layout: checked setup copy; empty: the kit's is right
  std::string release_version;        // --layout: the version the vendor API offered

  // The steps around the core installer that let Windows know the product.
  TreeSnapshot install_before;    // install_root before the core installer
  TreeSnapshot base_before;       // base_directory before the core installer
  std::wstring maintenance_copy;  // the copy in place; empty when it is not
  std::uint64_t maintenance_copy_bytes = 0;
  std::vector<InventoryEntry> inventory;  // the record as written
  bool inventory_written = false;

  std::wstring error_message;  // setting it ends the run
  bool succeeded = false;
  bool stopped = false;  // the driver took a stop: the run ends with the stop's text

  bool failed() const { return !error_message.empty(); }
};

}  // namespace vlm
