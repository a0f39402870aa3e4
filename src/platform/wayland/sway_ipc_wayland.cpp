// SPDX-License-Identifier: MIT
// sway's IPC: a command over the compositor's Unix socket ("i3-ipc", a length and a type, then the payload).
#include "platform/linux_backends.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sayquill::platform {
namespace {

constexpr std::string_view MAGIC = "i3-ipc";
constexpr std::uint32_t RUN_COMMAND = 0;
constexpr int ANSWER_TIMEOUT_MS = 2000;
constexpr std::size_t HEADER_BYTES = 14; // the magic, the length, the type

bool send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool receive(int fd, std::string& bytes, std::size_t count) {
    while (bytes.size() < count) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, ANSWER_TIMEOUT_MS) <= 0) {
            return false;
        }
        std::array<char, 4096> buffer{};
        const ssize_t got = recv(fd, buffer.data(), std::min(buffer.size(), count - bytes.size()), 0);
        if (got <= 0) {
            return false;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return true;
}

} // namespace

bool sway_command(const std::string& socket_path, const std::string& command) {
    sockaddr_un address{};
    if (socket_path.size() >= sizeof address.sun_path) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    std::string message(MAGIC);
    const std::array<std::uint32_t, 2> header{static_cast<std::uint32_t>(command.size()), RUN_COMMAND};
    message.append(reinterpret_cast<const char*>(header.data()), sizeof header);
    message += command;
    std::string answer;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && send_all(fd, message) &&
              receive(fd, answer, HEADER_BYTES);
    if (ok) {
        std::uint32_t length = 0;
        std::memcpy(&length, answer.data() + MAGIC.size(), sizeof length);
        ok = receive(fd, answer, HEADER_BYTES + length) &&
             answer.find("\"success\": false", HEADER_BYTES) == std::string::npos &&
             answer.find("\"success\"", HEADER_BYTES) != std::string::npos;
    }
    close(fd);
    return ok;
}

} // namespace sayquill::platform
