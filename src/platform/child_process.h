// SPDX-License-Identifier: MIT
// A child process of the application: start, wait with a time limit, kill.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sayquill::platform {

/// A started child. Destruction neither waits nor kills (POSIX: an exited child is reaped). Thread: any, also
/// several at once.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    virtual ~ChildProcess() = default;

    [[nodiscard]] virtual long pid() const = 0;

    /// The exit status once the child has ended (POSIX: 128 + signal number for a killed one); absent while it
    /// runs after `timeout`. A zero timeout only looks. Throws std::system_error when the wait fails.
    [[nodiscard]] virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;

    /// Ends the child at once (SIGKILL / TerminateProcess); nothing when it has already ended. Never fails.
    virtual void kill() noexcept = 0;
};

/// Starts `argv[0]` with the arguments behind it, inheriting the environment and the standard streams, without
/// a console window on Windows. Throws std::system_error naming the program.
[[nodiscard]] std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv);

} // namespace sayquill::platform
