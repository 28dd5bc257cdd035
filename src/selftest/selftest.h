// Console self-test: runs the security-relevant building blocks against
// built-in vectors. One failure line on stderr (exit 1..10) or one JSON line
// on stdout (exit 0).
#pragma once

namespace vlm {

int RunSelfTest();

}  // namespace vlm
