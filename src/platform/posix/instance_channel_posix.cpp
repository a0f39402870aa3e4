// SPDX-License-Identifier: MIT
// The copies' meeting point: a Unix socket in a folder that only this user can enter, claimed under a lock.
#include "platform/instance_channel.h"
#include "platform/paths.h"
#include "platform/posix/socket_stream_posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace sayquill::platform {
namespace {

constexpr int LISTEN_BACKLOG = 8;

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

std::filesystem::path meeting_dir() {
    if (auto dir = environment("XDG_RUNTIME_DIR"); dir && !dir->empty() && std::filesystem::is_directory(*dir)) {
        return std::filesystem::path(*dir) / "sayquill";
    }
    // The temp folder is shared by every user: the user id keeps the names apart, the checks keep others out.
    return std::filesystem::temp_directory_path() / ("sayquill-" + std::to_string(::geteuid()));
}

// false: the folder does not exist. Throws when it is not a real folder of ours alone: anyone else who could
// write there could stand in for the running copy.
bool check_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return false;
        }
        fail(errno, "cannot look at " + dir.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(ENOTDIR, dir.string() + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        fail(EPERM, dir.string() + " belongs to user " + std::to_string(st.st_uid));
    }
    if ((st.st_mode & 07777) != S_IRWXU) {
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%o", static_cast<unsigned>(st.st_mode & 07777));
        fail(EPERM, dir.string() + " is open to others (mode " + mode.data() + ")");
    }
    return true;
}

std::filesystem::path private_dir() {
    auto dir = meeting_dir();
    if (::mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
        fail(errno, "cannot create " + dir.string());
    }
    check_dir(dir);
    return dir;
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(addr.sun_path)) {
        fail(ENAMETOOLONG, "socket path too long: " + text);
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

/// The claim's lock: while one copy looks for a running one and, finding none, takes the socket's place, the
/// next waits. Released by the system when its holder dies.
class ClaimLock final {
  public:
    ClaimLock(const std::filesystem::path& dir, Deadline deadline) {
        const auto path = dir / "lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd_ < 0) {
            fail(errno, "cannot open " + path.string());
        }
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const int err = errno;
                ::close(fd_);
                fail(err, "cannot lock " + path.string());
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::close(fd_);
                fail(ETIMEDOUT, "another copy held " + path.string() + " too long");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ClaimLock(const ClaimLock&) = delete;
    ClaimLock& operator=(const ClaimLock&) = delete;
    ~ClaimLock() { ::close(fd_); }

  private:
    int fd_ = -1;
};

// The running copy's stream; null when nobody listens at `path` (no file, or one left by a copy that died).
std::unique_ptr<ByteStream> try_connect(const std::filesystem::path& path) {
    const sockaddr_un addr = socket_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail(errno, "cannot create a socket");
    }
    auto stream = socket_stream(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        return stream;
    }
    if (errno == ECONNREFUSED || errno == ENOENT) {
        return nullptr;
    }
    fail(errno, "cannot connect to " + path.string());
}

// Milliseconds left for poll(), at most `slice_ms`.
int poll_ms(Deadline deadline, int slice_ms) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, slice_ms));
}

class InstanceListenerPosix final : public InstanceListener {
  public:
    InstanceListenerPosix(std::filesystem::path dir, std::filesystem::path path)
        : dir_(std::move(dir)), path_(std::move(path)) {
        const sockaddr_un addr = socket_address(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            fail(errno, "cannot create a socket");
        }
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd_, LISTEN_BACKLOG) != 0) {
            const int err = errno;
            ::close(fd_);
            fail(err, "cannot listen on " + path_.string());
        }
    }
    InstanceListenerPosix(const InstanceListenerPosix&) = delete;
    InstanceListenerPosix& operator=(const InstanceListenerPosix&) = delete;

    ~InstanceListenerPosix() override {
        // Under the lock, so that a copy starting now either reaches us or finds the place free, never a file
        // that we remove after it bound its own.
        try {
            const ClaimLock lock(dir_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
            ::unlink(path_.c_str());
        } catch (const std::system_error&) {
            // The next copy treats the file left here as that of a crashed copy.
        }
        ::close(fd_);
    }

    std::unique_ptr<ByteStream> accept(Deadline deadline, const std::function<bool()>& give_up) override {
        constexpr int POLL_SLICE_MS = 50;
        while (true) {
            if ((give_up && give_up()) || std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, poll_ms(deadline, POLL_SLICE_MS));
            if (n < 0 && errno != EINTR) {
                fail(errno, "poll on " + path_.string() + " failed");
            }
            if (n <= 0) {
                continue;
            }
            const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
                    continue;
                }
                fail(errno, "accepting on " + path_.string() + " failed");
            }
            // The folder keeps other users out; the peer's credentials are checked as well, for root's sake
            // and for a folder whose mode changed after the claim.
            ucred peer{};
            socklen_t size = sizeof(peer);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                ::close(fd);
                continue;
            }
            return socket_stream(fd);
        }
    }

  private:
    std::filesystem::path dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace

InstanceClaim claim_instance(Deadline deadline) {
    const auto dir = private_dir();
    const auto path = dir / "instance";
    const ClaimLock lock(dir, deadline);
    if (auto running = try_connect(path)) {
        return {nullptr, std::move(running)};
    }
    // Nobody answers: whatever is there was left by a copy that died.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(errno, "cannot remove " + path.string());
    }
    return {std::make_unique<InstanceListenerPosix>(dir, path), nullptr};
}

std::unique_ptr<ByteStream> connect_instance(Deadline deadline) {
    (void)deadline; // a Unix socket's connect does not wait past the listener's backlog
    const auto dir = meeting_dir();
    if (!check_dir(dir)) {
        return nullptr;
    }
    return try_connect(dir / "instance");
}

} // namespace sayquill::platform
