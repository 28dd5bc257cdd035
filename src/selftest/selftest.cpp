#include "selftest/selftest.h"

#include <cstdio>

namespace vlm {

// The battery's checks are not part of this build yet; the mode must never
// claim success without them.
int RunSelfTest() {
  std::fprintf(stderr, "SELFTEST FAIL: self-test battery not available in this build\n");
  return 1;
}

}  // namespace vlm
