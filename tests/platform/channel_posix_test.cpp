// SPDX-License-Identifier: MIT
// The POSIX channel endpoint and child processes against the real system.
#include "platform/channel_endpoint.h"
#include "platform/child_process.h"

#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace sayquill::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

TEST(ChannelEndpointPosix, PrivateFolderHoldsTheSocketAndGoesAwayAfterwards) {
    std::filesystem::path dir;
    {
        auto listener = listen_channel("sayquill-0123456789abcdef");
        const std::filesystem::path socket = listener->address();
        EXPECT_EQ(socket.filename(), "sayquill-0123456789abcdef");
        dir = socket.parent_path();
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto client = connect_channel(listener->address(), in(2s));
        auto server = listener->accept(in(2s), nullptr);
        ASSERT_TRUE(server);
        const std::array<std::byte, 3> hello{std::byte{1}, std::byte{2}, std::byte{3}};
        ASSERT_TRUE(client->write_all(hello, in(2s)));
        std::array<std::byte, 8> got{};
        std::size_t n = 0;
        while (n < 3) {
            auto r = server->read_some(std::span(got).subspan(n), in(2s));
            ASSERT_TRUE(r && *r > 0);
            n += *r;
        }
        EXPECT_EQ(got[2], std::byte{3});
        client.reset();
        EXPECT_EQ(server->read_some(got, in(2s)), std::optional<std::size_t>(0)) << "a closed peer reads as the end";
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(ChannelEndpointPosix, AcceptEndsAtItsDeadlineOrWhenToldToGiveUp) {
    auto listener = listen_channel("sayquill-00000000000000aa");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->accept(in(100ms), nullptr), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(listener->accept(in(60s), [] { return true; }), nullptr);
}

TEST(ChannelEndpointPosix, ShutdownWakesABlockedReader) {
    auto listener = listen_channel("sayquill-00000000000000bb");
    auto client = connect_channel(listener->address(), in(2s));
    auto server = listener->accept(in(2s), nullptr);
    ASSERT_TRUE(server);
    std::thread t([&] { server->shutdown(); });
    std::array<std::byte, 4> buf{};
    EXPECT_THROW((void)server->read_some(buf, in(30s)), std::system_error);
    t.join();
}

TEST(ChannelEndpointPosix, ConnectingToNothingFails) {
    EXPECT_THROW((void)connect_channel("/nonexistent-folder/sayquill-x", in(1s)), std::system_error);
}

TEST(ChildProcessPosix, ExitStatusKillAndStartFailure) {
    auto quick = start_process({"/bin/sh", "-c", "exit 3"});
    EXPECT_GT(quick->pid(), 0);
    EXPECT_EQ(quick->wait_for(10s), std::optional<int>(3));

    auto slow = start_process({"/bin/sh", "-c", "exec sleep 60"});
    EXPECT_EQ(slow->wait_for(0ms), std::nullopt);
    slow->kill();
    EXPECT_EQ(slow->wait_for(10s), std::optional<int>(128 + 9));

    EXPECT_THROW((void)start_process({"/nonexistent-program"}), std::system_error);
}

} // namespace
} // namespace sayquill::platform
