/*
 * Forms paths by joining fixed names to a given folder and never looks at the disk, so a filled
 * layout does not mean that anything exists there. ProductLayoutFor derives both products' folders
 * from one user folder and leaves the rest to the two layout functions.
 */
#include "state/product_layout.h"

#include "platform/path.h"

namespace vlm {

ProductLayout ProductLayoutFor(const std::wstring& local_app_data) {
  ProductLayout layout;
  layout.base = BaseProductLayoutAt(Under(local_app_data, L"Programs\\Velmora"));
  layout.install = InstallLayoutAt(Under(local_app_data, L"Velmora-Veridod"));
  return layout;
}

InstallLayout InstallLayoutAt(const std::wstring& install_root) {
  InstallLayout layout;
  layout.root = install_root;
  layout.releases = Under(install_root, L"releases");
  layout.pointer = Under(install_root, L"current-release.txt");
  layout.bin = Under(install_root, L"bin");
  // Built on layout.bin, which must therefore be set first.
  layout.launcher = Under(layout.bin, L"vlm_launcher.py");
  return layout;
}

BaseProductLayout BaseProductLayoutAt(const std::wstring& base_directory) {
  BaseProductLayout layout;
  layout.directory = base_directory;
  layout.program = Under(base_directory, L"Velmora.exe");
  layout.python = Under(base_directory, L"python\\python.exe");
  return layout;
}

std::wstring ReleaseFolder(const InstallLayout& layout, const std::wstring& tag) {
  // The tag is joined unchecked; InspectInstalledRelease passes only one that ParseReleasePointer
  // accepted.
  return Under(layout.releases, tag.c_str());
}

std::wstring ReleaseMetadataFile(const std::wstring& release_folder) {
  return Under(release_folder, L"release.json");
}

}  // namespace vlm
