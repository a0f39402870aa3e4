// SPDX-License-Identifier: MIT
// sway's IPC over the compositor's Unix socket ("i3-ipc", a length and a type, then the payload): commands, and
// the tree of windows for the one that has the focus.
#include "platform/linux_backends.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sayquill::platform {
namespace {

constexpr std::string_view MAGIC = "i3-ipc";
constexpr std::uint32_t RUN_COMMAND = 0;
constexpr std::uint32_t GET_TREE = 4;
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

// One request and its answer's payload; none when sway cannot be reached or does not answer.
std::optional<std::string> request(const std::string& socket_path, std::uint32_t type, const std::string& payload) {
    sockaddr_un address{};
    if (socket_path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string message(MAGIC);
    const std::array<std::uint32_t, 2> header{static_cast<std::uint32_t>(payload.size()), type};
    message.append(reinterpret_cast<const char*>(header.data()), sizeof header);
    message += payload;
    std::string answer;
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && send_all(fd, message) &&
              receive(fd, answer, HEADER_BYTES);
    if (ok) {
        std::uint32_t length = 0;
        std::memcpy(&length, answer.data() + MAGIC.size(), sizeof length);
        ok = receive(fd, answer, HEADER_BYTES + length);
    }
    close(fd);
    if (!ok) {
        return std::nullopt;
    }
    return answer.substr(HEADER_BYTES);
}

// The focused node below `node`: sway marks exactly one node of the tree, a window or an empty workspace.
const nlohmann::json* focused_below(const nlohmann::json& node) {
    if (!node.is_object()) {
        return nullptr;
    }
    if (const auto focused = node.find("focused"); focused != node.end() && *focused == true) {
        return &node;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
        const auto children = node.find(key);
        if (children == node.end() || !children->is_array()) {
            continue;
        }
        for (const nlohmann::json& child : *children) {
            if (const nlohmann::json* found = focused_below(child)) {
                return found;
            }
        }
    }
    return nullptr;
}

std::string text_member(const nlohmann::json& node, const char* name) {
    const auto member = node.find(name);
    return member != node.end() && member->is_string() ? member->get<std::string>() : std::string();
}

} // namespace

bool sway_command(const std::string& socket_path, const std::string& command) {
    const std::optional<std::string> answer = request(socket_path, RUN_COMMAND, command);
    return answer && answer->find("\"success\": false") == std::string::npos &&
           answer->find("\"success\"") != std::string::npos;
}

std::optional<FocusedWindow> sway_focused_window(const std::string& socket_path) {
    const std::optional<std::string> answer = request(socket_path, GET_TREE, {});
    if (!answer) {
        return std::nullopt;
    }
    const nlohmann::json tree = nlohmann::json::parse(*answer, nullptr, false);
    if (tree.is_discarded()) {
        return std::nullopt;
    }
    const nlohmann::json* node = focused_below(tree);
    if (node == nullptr) {
        return std::nullopt;
    }
    FocusedWindow window;
    window.xwayland = text_member(*node, "shell") == "xwayland";
    window.title = text_member(*node, "name");
    if (const std::string app = text_member(*node, "app_id"); !app.empty()) {
        window.names.push_back(app);
    }
    if (const auto x11 = node->find("window_properties"); x11 != node->end() && x11->is_object()) {
        for (const char* name : {"class", "instance"}) {
            if (std::string value = text_member(*x11, name); !value.empty()) {
                window.names.push_back(std::move(value));
            }
        }
    }
    return window;
}

} // namespace sayquill::platform
