// SPDX-License-Identifier: MIT
// The copies' meeting point on Windows: the named pipe of the user's session (under Wine in the MinGW lane).
#include "platform/instance_channel.h"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sayquill::platform {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

TEST(InstanceWin32, FirstClaimListensTheNextConnectsAndThePipeGoesWithItsCopy) {
    EXPECT_EQ(connect_instance(in(1s)), nullptr) << "nothing runs yet";
    auto first = claim_instance(in(2s));
    ASSERT_TRUE(first.listener);
    EXPECT_FALSE(first.running);

    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        auto next = claim_instance(in(2s));
        EXPECT_FALSE(next.listener) << "a second listener on the same name";
        ASSERT_TRUE(next.running);
        auto served = first.listener->accept(in(2s), nullptr);
        ASSERT_TRUE(served) << "the pipe took only its first client";
        const std::array hello{std::byte{'h'}};
        ASSERT_TRUE(next.running->write_all(hello, in(2s)));
        std::array<std::byte, 4> got{};
        EXPECT_EQ(served->read_some(got, in(2s)), std::optional<std::size_t>(1));
        ASSERT_TRUE(served->write_all(hello, in(2s)));
        EXPECT_EQ(next.running->read_some(got, in(2s)), std::optional<std::size_t>(1));
    }

    // A client that comes after an accept timed out still finds the listener.
    EXPECT_EQ(first.listener->accept(in(100ms), nullptr), nullptr);
    auto late = connect_instance(in(2s));
    ASSERT_TRUE(late);
    EXPECT_TRUE(first.listener->accept(in(2s), nullptr));

    first.listener.reset();
    EXPECT_EQ(connect_instance(in(1s)), nullptr) << "the pipe outlived its copy";
    EXPECT_TRUE(claim_instance(in(2s)).listener) << "the name was not free after the copy ended";
}

TEST(InstanceWin32, ClaimsAtOnceEndWithOneListener) {
    constexpr int COPIES = 6;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::mutex lock; // guards `winner` and `claims`
    InstanceListener* winner = nullptr;
    std::vector<InstanceClaim> claims(COPIES);
    std::vector<std::thread> threads;
    threads.reserve(COPIES);
    for (int i = 0; i < COPIES; ++i) {
        threads.emplace_back([&, i] {
            while (!go) {
                std::this_thread::yield();
            }
            InstanceClaim claim;
            try {
                claim = claim_instance(in(10s));
            } catch (const std::exception&) {
                // counted below as neither outcome
            }
            {
                const std::scoped_lock hold(lock);
                if (claim.listener) {
                    winner = claim.listener.get();
                }
                claims[static_cast<std::size_t>(i)] = std::move(claim);
            }
            ++done;
        });
    }
    go = true;
    // The winner serves the others as the running copy would: one pipe instance at a time.
    std::vector<std::unique_ptr<ByteStream>> served;
    const auto deadline = in(20s);
    while (done < COPIES && std::chrono::steady_clock::now() < deadline) {
        InstanceListener* listener = nullptr;
        {
            const std::scoped_lock hold(lock);
            listener = winner;
        }
        if (listener == nullptr) {
            std::this_thread::yield();
        } else if (auto stream = listener->accept(in(50ms), nullptr)) {
            served.push_back(std::move(stream));
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    int listeners = 0;
    int connected = 0;
    for (const auto& c : claims) {
        listeners += c.listener ? 1 : 0;
        connected += c.running ? 1 : 0;
    }
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(connected, COPIES - 1);
}

} // namespace
} // namespace sayquill::platform
