// SPDX-License-Identifier: MIT
// The Win32 channel endpoint (named pipes) and child processes, run under Wine here.
#include "platform/channel_endpoint.h"
#include "platform/child_process.h"

#include <array>
#include <gtest/gtest.h>
#include <system_error>
#include <thread>

namespace sayquill::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

TEST(ChannelEndpointWin32, PipeCarriesBytesBothWaysAndAClosedPeerReadsAsTheEnd) {
    auto listener = listen_channel("sayquill-0123456789abcdef");
    EXPECT_EQ(listener->address(), "\\\\.\\pipe\\sayquill-0123456789abcdef");
    auto client = connect_channel(listener->address(), in(5s));
    auto server = listener->accept(in(5s), nullptr);
    ASSERT_TRUE(server);
    const std::array<std::byte, 3> hello{std::byte{1}, std::byte{2}, std::byte{3}};
    ASSERT_TRUE(client->write_all(hello, in(5s)));
    std::array<std::byte, 8> got{};
    std::size_t n = 0;
    while (n < 3) {
        auto r = server->read_some(std::span(got).subspan(n), in(5s));
        ASSERT_TRUE(r && *r > 0);
        n += *r;
    }
    EXPECT_EQ(got[2], std::byte{3});
    ASSERT_TRUE(server->write_all(hello, in(5s)));
    auto r = client->read_some(got, in(5s));
    ASSERT_TRUE(r && *r > 0);
    client.reset();
    EXPECT_EQ(server->read_some(got, in(5s)), std::optional<std::size_t>(0));
}

TEST(ChannelEndpointWin32, WaitsEndAtTheirDeadlineOrWhenToldToGiveUp) {
    auto listener = listen_channel("sayquill-00000000000000aa");
    EXPECT_EQ(listener->accept(in(100ms), nullptr), nullptr);
    EXPECT_EQ(listener->accept(in(60s), [] { return true; }), nullptr);

    auto other = listen_channel("sayquill-00000000000000ab");
    auto client = connect_channel(other->address(), in(5s));
    auto server = other->accept(in(5s), nullptr);
    ASSERT_TRUE(server);
    std::array<std::byte, 4> buf{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->read_some(buf, in(100ms)), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // The stream stays usable after a read that timed out.
    ASSERT_TRUE(client->write_all(std::array<std::byte, 1>{std::byte{9}}, in(5s)));
    auto r = server->read_some(buf, in(5s));
    ASSERT_TRUE(r && *r == 1);
}

TEST(ChannelEndpointWin32, ShutdownWakesABlockedReader) {
    auto listener = listen_channel("sayquill-00000000000000bb");
    auto client = connect_channel(listener->address(), in(5s));
    auto server = listener->accept(in(5s), nullptr);
    ASSERT_TRUE(server);
    // Before or during the read: either way the reader must not sit out its 30 s.
    std::thread t([&] { server->shutdown(); });
    std::array<std::byte, 4> buf{};
    EXPECT_THROW((void)server->read_some(buf, in(30s)), std::system_error);
    t.join();
}

TEST(ChannelEndpointWin32, ConnectingToNothingFails) {
    EXPECT_THROW((void)connect_channel("\\\\.\\pipe\\sayquill-ffffffffffffffff", in(1s)), std::system_error);
}

TEST(ChildProcessWin32, ExitStatusArgumentsKillAndStartFailure) {
    auto quick = start_process({SAYQUILL_CHILD_HELPER, "exit", "3"});
    EXPECT_GT(quick->pid(), 0);
    EXPECT_EQ(quick->wait_for(30s), std::optional<int>(3));

    auto args = start_process({SAYQUILL_CHILD_HELPER, "args", "a b", R"(c"d)", R"(e\)", "", R"(f\\"g)"});
    EXPECT_EQ(args->wait_for(30s), std::optional<int>(0)) << "arguments arrive unchanged";

    auto slow = start_process({SAYQUILL_CHILD_HELPER, "sleep"});
    EXPECT_EQ(slow->wait_for(0ms), std::nullopt);
    slow->kill();
    EXPECT_EQ(slow->wait_for(30s), std::optional<int>(1));

    EXPECT_THROW((void)start_process({"C:\\nonexistent-program.exe"}), std::system_error);
}

} // namespace
} // namespace sayquill::platform
