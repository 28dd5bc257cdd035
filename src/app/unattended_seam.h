// Test code only: the start of the unattended run's worker thread made
// replaceable, so that a test can make it fail as std::thread's constructor
// does when the system cannot make a thread (std::system_error).
#pragma once

#include <thread>

#include "install/run_install.h"

namespace vlm {

// Starts the thread that runs RunInstall(install, start) into `result`.
using RunThreadStarter = std::thread (*)(RunResult& result, const InstallOptions& install,
                                         RunStart start);

// The start RunUnattended uses (std::thread).
std::thread StartRunThread(RunResult& result, const InstallOptions& install, RunStart start);

void SetRunThreadStarter(RunThreadStarter starter);

}  // namespace vlm
