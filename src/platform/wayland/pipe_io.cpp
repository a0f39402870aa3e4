// SPDX-License-Identifier: MIT
#include "platform/wayland/pipe_io.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace sayquill::platform::wayland {
namespace {

// A reader that closes its end early would end the whole program with SIGPIPE. While this lives, the calling
// thread holds SIGPIPE back, so the write fails with EPIPE instead; a SIGPIPE it raised is taken back before
// the thread's own mask returns.
class PipeSignalHeld {
  public:
    PipeSignalHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~PipeSignalHeld() {
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            (void)sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    PipeSignalHeld(const PipeSignalHeld&) = delete;
    PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};

} // namespace

bool read_all(int fd, std::string& bytes) {
    std::array<char, 16384> buffer{};
    for (;;) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, READ_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got == 0) {
            return true;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, const std::string& bytes) {
    const PipeSignalHeld held;
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd waiting{fd, POLLOUT, 0};
        if (poll(&waiting, 1, WRITE_TIMEOUT_MS) <= 0) {
            return false;
        }
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace sayquill::platform::wayland
