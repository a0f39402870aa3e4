// SPDX-License-Identifier: MIT
// Child processes with posix_spawn, waitpid and kill.
#include "platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace sayquill::platform {
namespace {

class ChildPosix final : public ChildProcess {
  public:
    explicit ChildPosix(pid_t pid) : pid_(pid) {}
    ~ChildPosix() override {
        std::scoped_lock l(mutex_);
        if (!status_) {
            // Reap it if it is already gone; a running child is left alone (the caller ends it first).
            int status = 0;
            ::waitpid(pid_, &status, WNOHANG);
        }
    }

    long pid() const override { return pid_; }

    std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // No portable way to wait on a child with a time limit; short steps keep the reaction quick.
        auto step = std::chrono::milliseconds(1);
        while (true) {
            {
                std::scoped_lock l(mutex_);
                if (status_) {
                    return status_;
                }
                int status = 0;
                const pid_t r = ::waitpid(pid_, &status, WNOHANG);
                if (r == pid_) {
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    return status_;
                }
                if (r < 0 && errno != EINTR) {
                    throw std::system_error(errno, std::generic_category(), "waiting for the child process failed");
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
            step = std::min(step * 2, std::chrono::milliseconds(20));
        }
        std::scoped_lock l(mutex_);
        return status_;
    }

    void kill() noexcept override {
        std::scoped_lock l(mutex_);
        if (!status_) {
            ::kill(pid_, SIGKILL);
        }
    }

  private:
    pid_t pid_;
    std::mutex mutex_; // guards status_ and the reaping, so two threads may wait at once
    std::optional<int> status_;
};

} // namespace

std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "no program to start");
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
    if (err != 0) {
        throw std::system_error(err, std::generic_category(), "cannot start " + argv[0]);
    }
    return std::make_unique<ChildPosix>(pid);
}

} // namespace sayquill::platform
