// SPDX-License-Identifier: MIT
// Unix domain sockets in a private folder; only the user who made the folder can reach the socket.
#include "platform/channel_endpoint.h"
#include "platform/paths.h"
#include "platform/posix/socket_stream_posix.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

namespace sayquill::platform {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

class Fd final {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// Milliseconds left for poll(); -1 is never produced, so every wait ends.
int poll_timeout(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 60'000));
}

// false: the deadline passed first.
bool wait_fd(int fd, short events, Deadline deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int timeout = poll_timeout(deadline);
        const int n = ::poll(&p, 1, timeout);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "poll on the channel failed");
        }
        if (n > 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

sockaddr_un socket_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        fail(ENAMETOOLONG, "channel address too long: " + path);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

class StreamPosix final : public ByteStream {
  public:
    explicit StreamPosix(int fd) : fd_(fd) {}

    std::optional<std::size_t> read_some(std::span<std::byte> buffer, Deadline deadline) override {
        while (true) {
            if (!wait_fd(fd_.get(), POLLIN, deadline)) {
                return std::nullopt;
            }
            const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (n >= 0) {
                if (n == 0 && is_shut_) {
                    fail(ESHUTDOWN, "the channel was shut down");
                }
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR && errno != EAGAIN) {
                fail(errno, "reading from the channel failed");
            }
        }
    }

    bool write_all(std::span<const std::byte> bytes, Deadline deadline) override {
        while (!bytes.empty()) {
            if (!wait_fd(fd_.get(), POLLOUT, deadline)) {
                return false;
            }
            // MSG_NOSIGNAL: a closed peer gives EPIPE instead of killing the process with SIGPIPE.
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                fail(errno, "writing to the channel failed");
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return true;
    }

    void shutdown() noexcept override {
        is_shut_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
    }

  private:
    Fd fd_;
    std::atomic<bool> is_shut_{false};
};

std::filesystem::path runtime_base() {
    if (auto dir = environment("XDG_RUNTIME_DIR"); dir && !dir->empty() && std::filesystem::is_directory(*dir)) {
        return *dir;
    }
    return std::filesystem::temp_directory_path();
}

class ListenerPosix final : public ChannelListener {
  public:
    explicit ListenerPosix(const std::string& name) {
        std::string pattern = (runtime_base() / "sayquill-XXXXXX").string();
        // mkdtemp makes the folder 0700: nobody else may even look up the socket inside.
        if (::mkdtemp(pattern.data()) == nullptr) {
            fail(errno, "cannot create a private folder for the channel");
        }
        dir_ = pattern;
        path_ = (dir_ / name).string();
        try {
            const sockaddr_un addr = socket_address(path_);
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd_ < 0) {
                fail(errno, "cannot create the channel socket");
            }
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                fail(errno, "cannot bind the channel socket " + path_);
            }
            if (::listen(fd_, 1) != 0) {
                fail(errno, "cannot listen on the channel socket");
            }
        } catch (...) {
            _cleanup();
            throw;
        }
    }
    ~ListenerPosix() override { _cleanup(); }

    std::string address() const override { return path_; }

    std::unique_ptr<ByteStream> accept(Deadline deadline, const std::function<bool()>& give_up) override {
        constexpr auto POLL_SLICE = std::chrono::milliseconds(50);
        while (true) {
            if (give_up && give_up()) {
                return nullptr;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return nullptr;
            }
            if (!wait_fd(fd_, POLLIN, std::min(deadline, now + POLL_SLICE))) {
                continue;
            }
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // One connection per listener: later connections find nobody listening.
                ::close(fd_);
                fd_ = -1;
                return std::make_unique<StreamPosix>(fd);
            }
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                fail(errno, "accepting on the channel failed");
            }
        }
    }

  private:
    void _cleanup() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
};

} // namespace

std::unique_ptr<ByteStream> socket_stream(int fd) {
    return std::make_unique<StreamPosix>(fd);
}

std::unique_ptr<ChannelListener> listen_channel(const std::string& name) {
    return std::make_unique<ListenerPosix>(name);
}

std::unique_ptr<ByteStream> connect_channel(const std::string& address, Deadline deadline) {
    const sockaddr_un addr = socket_address(address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errno, "cannot create the channel socket");
    }
    auto stream = std::make_unique<StreamPosix>(fd);
    // A Unix socket connect does not block past the listener's backlog; the deadline covers the handshake.
    (void)deadline;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        fail(errno, "cannot connect to the channel " + address);
    }
    return stream;
}

} // namespace sayquill::platform
