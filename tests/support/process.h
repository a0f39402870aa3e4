// SPDX-License-Identifier: MIT
// Processes of the tests: started in a group of their own, waited for with a deadline, and what a
// program leaves behind after it ends.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sayquill::test {

/// Makes this process the reaper of its orphans, so that a grandchild whose parent ended stays visible as our
/// child (else it would move to init and no test could tell it was left). Call once, before starting anything.
void become_subreaper();

/// A started program, leader of a new process group. Ended with SIGKILL to its group and reaped when this
/// goes, unless it has already ended. Thread: the one that made it.
class Process final {
  public:
    /// Starts `argv` (looked up in PATH) with the current environment plus `env` (NAME=value each, overriding).
    /// With `piped`, its standard output is readable through `read_line` and its standard input writable
    /// through `write`. Throws std::runtime_error.
    explicit Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                     bool piped = false);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] pid_t pid() const { return pid_; }
    /// Whether it has not ended (reaping it when it has).
    [[nodiscard]] bool running();
    /// Waits up to `limit` for the end; the raw wait status, or absent on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    /// Sends `signal` to the program (not its group).
    void signal(int signal) const;
    /// One line of standard output without its end, or absent when none came within `limit` or it closed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    /// Writes `text` to its standard input; false when it is closed.
    bool write(const std::string& text);
    /// The read end of its standard output, for raw reads (none of `read_line` then); -1 unless `piped`.
    [[nodiscard]] int output_fd() const { return out_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

/// "exited 0", "killed by signal 6", ... for failure messages.
std::string describe_status(int status);

/// Live processes (zombies excluded) whose parent chain leads to `pid`, with their command lines.
std::map<pid_t, std::string> descendants(pid_t pid);

/// Live processes in process group `pgid`, and live children of this process that are not in `ours`: what a
/// program started in group `pgid` left running after it ended, with their command lines.
std::map<pid_t, std::string> leftovers(pid_t pgid, const std::set<pid_t>& ours);

/// `argv` started so that it gets SIGTERM when the calling thread ends, as when a test program crashes: a
/// desktop it left running would keep CTest waiting on the test's output until the time limit.
std::vector<std::string> ended_with_caller(std::vector<std::string> argv);

/// Runs a command to its end (at most `limit`) and gives its standard output; throws std::runtime_error when it
/// cannot start, fails or runs too long.
std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
                const std::map<std::string, std::string>& env = {});

} // namespace sayquill::test
