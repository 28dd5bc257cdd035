// Where the product and its base product live for one user: every path of
// the layout is formed here, from the user's local application-data folder
// or from a folder of the layout. Free of Win32 so it also builds on the host.
#pragma once

#include <string>

namespace vlm {

// The add-on under its install root.
struct InstallLayout {
  std::wstring root;      // local_app_data\Velmora-Veridod
  std::wstring releases;  // root\releases, one folder per release tag
  std::wstring pointer;   // root\current-release.txt, names the tag in use
  std::wstring bin;       // root\bin, the command-line directory put on the user PATH
  std::wstring launcher;  // bin\vlm_launcher.py, the installed product's own launcher
};

// The base product under its folder.
struct BaseProductLayout {
  std::wstring directory;  // local_app_data\Programs\Velmora
  std::wstring program;    // directory\Velmora.exe, present once the base product is installed
  std::wstring python;     // directory\python\python.exe, the Python it carries
};

struct ProductLayout {
  BaseProductLayout base;
  InstallLayout install;
};

// An empty folder gives a layout of empty paths: paths formed from an empty
// prefix would point at the current drive's root.
ProductLayout ProductLayoutFor(const std::wstring& local_app_data);
InstallLayout InstallLayoutAt(const std::wstring& install_root);
BaseProductLayout BaseProductLayoutAt(const std::wstring& base_directory);

// releases\<tag>, and the release.json that describes the release in it.
std::wstring ReleaseFolder(const InstallLayout& layout, const std::wstring& tag);
std::wstring ReleaseMetadataFile(const std::wstring& release_folder);

}  // namespace vlm
