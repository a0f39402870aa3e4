// SPDX-License-Identifier: MIT
// The application's start-up.
#pragma once

namespace sayquill {

/// Starts the tray application and runs its event loop; returns the loop's exit code. An error during start-up
/// is logged as a crash report and ends the process with a non-zero code. Thread: the process's main thread.
int main(int& argc, char** argv);

} // namespace sayquill
