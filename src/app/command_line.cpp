#include "app/command_line.h"

namespace vlm {

bool HasSelftestSwitch(const std::vector<std::wstring>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == kSelftestSwitch) return true;
  }
  return false;
}

}  // namespace vlm
