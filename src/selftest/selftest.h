// Console self-test: runs the security-relevant building blocks against
// built-in vectors. One failure line on stderr (exit 1..10) or one JSON line
// on stdout (exit 0), each through the console writer (platform/
// console_output.h), so that an interactive console shows them too.
#pragma once

namespace vlm {

int RunSelfTest();

}  // namespace vlm
