// SPDX-License-Identifier: MIT
#include "platform/wayland/pipe_io.h"

#include <array>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace sayquill::platform::wayland {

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
