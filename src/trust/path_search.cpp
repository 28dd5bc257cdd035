#include "trust/path_search.h"

#include "platform/ascii_lower.h"

namespace vlm {

std::vector<std::wstring> SplitPathVariable(std::wstring_view value) {
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(L';', start);
    if (end == std::wstring_view::npos) end = value.size();
    if (end > start) pieces.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool NamesStoreAliasFolder(std::wstring_view piece) {
  const std::wstring lower = AsciiLower(piece);
  // The Store folder is named with a backslash in every PATH Windows writes;
  // a slash reaches the same folder, so it is refused too.
  return lower.find(L"\\windowsapps") != std::wstring::npos ||
         lower.find(L"/windowsapps") != std::wstring::npos;
}

}  // namespace vlm
