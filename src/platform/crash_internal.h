// SPDX-License-Identifier: MIT
// Shared between the common and the per-platform halves of crash reporting.
#pragma once

#include <string>

namespace sayquill::platform {
/// Hands a finished report to the sink without waiting for its lock. Thread: the failing one.
void report_fatal(const std::string& report) noexcept;
/// Runs the cleanups of add_fatal_cleanup, each at most once per process. Thread: the failing one.
void run_fatal_cleanups() noexcept;
/// Routes std::terminate to a crash report.
void install_terminate_handler();
} // namespace sayquill::platform
