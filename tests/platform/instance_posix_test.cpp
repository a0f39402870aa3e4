// SPDX-License-Identifier: MIT
// The copies' meeting point against the real system: processes that claim it, die on it, or come as another user.
#include "platform/instance_channel.h"
#include "support/scoped_env.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace sayquill::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

/// A fresh folder as `$XDG_RUNTIME_DIR` (or, with `use_temp`, as the temp folder with XDG_RUNTIME_DIR unset).
class MeetingPlace {
  public:
    explicit MeetingPlace(bool use_temp = false)
        : base_(_make_base()), runtime_("XDG_RUNTIME_DIR", use_temp ? std::nullopt : std::optional(base_.string())),
          temp_("TMPDIR", base_.string()),
          dir_(use_temp ? base_ / ("sayquill-" + std::to_string(::geteuid())) : base_ / "sayquill") {}
    MeetingPlace(const MeetingPlace&) = delete;
    MeetingPlace& operator=(const MeetingPlace&) = delete;
    ~MeetingPlace() {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(base_, ec);
    }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

  private:
    static fs::path _make_base() {
        std::string pattern = (fs::temp_directory_path() / "sayquill-instance-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        return pattern;
    }
    fs::path base_;
    test::ScopedEnv runtime_;
    test::ScopedEnv temp_;
    fs::path dir_;
};

/// A child process running `body`, whose return value is its exit status.
pid_t in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            status = 3;
        }
        ::_exit(status);
    }
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class InstancePosix : public testing::TestWithParam<bool> {};

TEST_P(InstancePosix, FirstClaimListensTheNextConnectsAndTheNameIsFreedAtTheEnd) {
    MeetingPlace place(GetParam());
    EXPECT_EQ(connect_instance(in(1s)), nullptr) << "nothing runs yet";
    auto first = claim_instance(in(2s));
    ASSERT_TRUE(first.listener);
    EXPECT_FALSE(first.running);
    struct stat st {};
    ASSERT_EQ(::lstat(place.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto second = claim_instance(in(2s));
    EXPECT_FALSE(second.listener);
    ASSERT_TRUE(second.running);
    auto served = first.listener->accept(in(2s), nullptr);
    ASSERT_TRUE(served);
    const std::array hello{std::byte{'h'}};
    ASSERT_TRUE(second.running->write_all(hello, in(2s)));
    std::array<std::byte, 4> got{};
    EXPECT_EQ(served->read_some(got, in(2s)), std::optional<std::size_t>(1));
    EXPECT_TRUE(connect_instance(in(1s))) << "a command reaches the running copy";

    first.listener.reset();
    EXPECT_EQ(connect_instance(in(1s)), nullptr) << "the copy that ended still answers";
    EXPECT_TRUE(claim_instance(in(2s)).listener) << "the place was not free after the copy ended";
}

INSTANTIATE_TEST_SUITE_P(Places, InstancePosix, testing::Bool(),
                         [](const auto& info) { return info.param ? "temp_folder" : "runtime_folder"; });

TEST(InstancePosixCrash, SocketOfAKilledCopyDoesNotStopTheNextStart) {
    MeetingPlace place;
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t copy = in_child([&] {
        auto claim = claim_instance(in(2s));
        const char c = claim.listener ? 'L' : 'R';
        if (::write(ready[1], &c, 1) != 1) {
            return 4;
        }
        ::pause();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    ::kill(copy, SIGKILL);
    exit_status(copy);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(fs::exists(place.dir() / "instance")) << "the killed copy left no socket: the case is not made";

    auto claim = claim_instance(in(2s));
    EXPECT_TRUE(claim.listener) << "the socket of a dead copy kept the next one from starting";
    EXPECT_TRUE(connect_instance(in(1s)));
}

TEST(InstancePosixRace, CopiesStartedAtOnceEndWithOneListener) {
    MeetingPlace place;
    constexpr int COPIES = 6;
    std::array<int, 2> go{};
    std::array<int, 2> told{};
    std::array<int, 2> hold{};
    ASSERT_EQ(::pipe(go.data()), 0);
    ASSERT_EQ(::pipe(told.data()), 0);
    ASSERT_EQ(::pipe(hold.data()), 0);
    std::vector<pid_t> children;
    children.reserve(COPIES);
    for (int i = 0; i < COPIES; ++i) {
        children.push_back(in_child([&] {
            ::close(go[1]);
            ::close(hold[1]);
            char c = 0;
            if (::read(go[0], &c, 1) < 0) { // all wake together when the parent closes its end
                return 4;
            }
            auto claim = claim_instance(in(5s));
            c = claim.listener ? 'L' : (claim.running ? 'R' : '?');
            if (::write(told[1], &c, 1) != 1 || ::read(hold[0], &c, 1) < 0) { // hold: until every copy has claimed
                return 4;
            }
            return 0;
        }));
    }
    ::close(go[0]);
    ::close(go[1]);
    std::string outcomes;
    for (int i = 0; i < COPIES; ++i) {
        char c = 0;
        ASSERT_EQ(::read(told[0], &c, 1), 1);
        outcomes.push_back(c);
    }
    ::close(hold[1]);
    for (const pid_t child : children) {
        EXPECT_EQ(exit_status(child), 0);
    }
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'L'), 1) << outcomes;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 'R'), COPIES - 1) << outcomes;
}

struct RefusedCase {
    const char* name;
    std::function<bool(const fs::path& dir)> make; // false: cannot be made by this user
};

class RefusedFolder : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFolder, IsNeitherUsedNorReached) {
    MeetingPlace place;
    if (!GetParam().make(place.dir())) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_THROW((void)claim_instance(in(1s)), std::system_error);
    EXPECT_THROW((void)connect_instance(in(1s)), std::system_error);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(place.dir() / "instance", ec));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedFolder,
    testing::Values(
        RefusedCase{"open_to_all",
                    [](const fs::path& d) { return ::mkdir(d.c_str(), 0755) == 0 && ::chmod(d.c_str(), 0755) == 0; }},
        RefusedCase{"open_to_group",
                    [](const fs::path& d) { return ::mkdir(d.c_str(), 0770) == 0 && ::chmod(d.c_str(), 0770) == 0; }},
        RefusedCase{"symbolic_link_to_a_private_folder",
                    [](const fs::path& d) {
                        const fs::path real = d.parent_path() / "elsewhere";
                        return ::mkdir(real.c_str(), 0700) == 0 && ::symlink(real.c_str(), d.c_str()) == 0;
                    }},
        RefusedCase{"a_file",
                    [](const fs::path& d) { return ::close(::open(d.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
        RefusedCase{"owned_by_another_user",
                    [](const fs::path& d) {
                        return ::geteuid() == 0 && ::mkdir(d.c_str(), 0700) == 0 &&
                               ::chown(d.c_str(), 65534, 65534) == 0;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder keeps other users out; should it be opened after the claim, the listener still drops their peers.
TEST(InstancePosixPeer, ConnectionOfAnotherUserIsDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    MeetingPlace place;
    auto claim = claim_instance(in(2s));
    ASSERT_TRUE(claim.listener);
    const fs::path socket = place.dir() / "instance";
    ASSERT_EQ(::chmod(place.dir().parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(place.dir().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
    const pid_t other = in_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            return 10;
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket.c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            return 11;
        }
        if (::send(fd, "\0\7dictate", 9, MSG_NOSIGNAL) != 9) {
            return 0; // dropped before it could even send
        }
        char c = 0;
        return ::read(fd, &c, 1) <= 0 ? 0 : 12; // dropped: the end, or a reset; never an answer
    });
    EXPECT_EQ(claim.listener->accept(in(1500ms), nullptr), nullptr) << "a peer of another user was accepted";
    EXPECT_EQ(exit_status(other), 0);
}

} // namespace
} // namespace sayquill::platform
