// SPDX-License-Identifier: MIT
// Framing and mutual authentication of the recognition channel over real sockets.
#include "speech/channel.h"
#include "support/channel_peer.h"

#include <cmath>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <system_error>
#include <thread>

namespace sayquill::channel {
namespace {

using namespace std::chrono_literals;
using test::bytes_of;
using test::read_n;

Deadline in(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}

const QByteArray KEY = QByteArrayLiteral("0123456789abcdef0123456789abcdef");

std::vector<float> samples_of(std::size_t n) {
    // Every bit pattern class: ordinary, signed zero, subnormal, infinities, NaN with a payload.
    std::vector<float> v(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.5f, 1.5f);
    for (auto& x : v) {
        x = d(rng);
    }
    if (n >= 5) {
        v[0] = -0.0f;
        v[1] = std::numeric_limits<float>::denorm_min();
        v[2] = std::numeric_limits<float>::infinity();
        v[3] = -std::numeric_limits<float>::infinity();
        v[4] = std::bit_cast<float>(0x7fc12345u);
    }
    return v;
}

bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A listener with one connected pair of raw streams.
struct RawPair {
    std::unique_ptr<platform::ChannelListener> listener = platform::listen_channel(new_channel_name());
    std::unique_ptr<platform::ByteStream> client = platform::connect_channel(listener->address(), in(5s));
    std::unique_ptr<platform::ByteStream> server = listener->accept(in(5s), nullptr);
};

// Both ends authenticated with the same key.
struct Pair {
    std::unique_ptr<Channel> server, client;
    Pair() {
        RawPair raw;
        auto c = std::async(std::launch::async,
                            [&] { return Channel::authenticate_as_client(std::move(raw.client), KEY, in(5s)); });
        server = Channel::authenticate_as_server(std::move(raw.server), KEY, in(5s));
        client = c.get();
    }
};

// Reads until the peer closes or the deadline passes: whether the server dropped the connection.
bool dropped(platform::ByteStream& s) {
    std::array<std::byte, 256> buf{};
    const auto deadline = in(5s);
    while (true) {
        std::optional<std::size_t> r;
        try {
            r = s.read_some(buf, deadline);
        } catch (const std::system_error&) {
            return true; // reset: the server closed with our bytes unread
        }
        if (!r) {
            return false;
        }
        if (*r == 0) {
            return true;
        }
    }
}

TEST(ChannelFraming, EveryKindOfValueRoundTrips) {
    Pair p;
    Message m{
        "transcribe",
        42,
        {samples_of(1000), QStringLiteral("ru"), 1.25, QStringList{QStringLiteral("Привет"), QStringLiteral("мир 😀")}}};
    m.payload.emplace_back(std::monostate{});
    m.payload.emplace_back(QString());
    m.payload.emplace_back(QStringList{});
    m.payload.emplace_back(std::vector<float>{});
    p.client->send(m, in(5s));
    const auto got = p.server->receive(in(5s));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->word, "transcribe");
    EXPECT_EQ(got->request, 42u);
    ASSERT_EQ(got->payload.size(), m.payload.size());
    EXPECT_TRUE(bit_equal(std::get<std::vector<float>>(got->payload[0]), std::get<std::vector<float>>(m.payload[0])));
    for (std::size_t i = 1; i < m.payload.size(); ++i) {
        EXPECT_EQ(got->payload[i], m.payload[i]) << "item " << i;
    }
}

TEST(ChannelFraming, HundredTwentySecondsOfSamplesRoundTripBitExact) {
    Pair p;
    const auto samples = samples_of(std::size_t{120} * 16000);
    // Both ways at once, so that neither end's socket buffer can hold up the other.
    auto echo = std::async(std::launch::async, [&] {
        auto m = p.server->receive(in(30s));
        p.server->send(*m, in(30s));
    });
    p.client->send(Message{"transcribe", 1, {samples}}, in(30s));
    auto back = p.client->receive(in(30s));
    echo.get();
    ASSERT_TRUE(back);
    EXPECT_TRUE(bit_equal(std::get<std::vector<float>>(back->payload.at(0)), samples));
}

TEST(ChannelFraming, CleanCloseIsAnEndAndTimeoutAtAFrameStartKeepsTheChannel) {
    Pair p;
    EXPECT_THROW((void)p.server->receive(in(50ms)), TimeoutError);
    p.client->send(Message{"stop", 3, {std::monostate{}}}, in(5s));
    const auto m = p.server->receive(in(5s));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->word, "stop");
    p.client.reset();
    EXPECT_EQ(p.server->receive(in(5s)), std::nullopt);
}

TEST(ChannelFraming, ShutdownBreaksOffAWaitingReceiver) {
    Pair p;
    auto waiting = std::async(std::launch::async, [&] { return p.server->receive(in(60s)); });
    const auto start = Clock::now();
    p.server->shutdown();
    EXPECT_THROW((void)waiting.get(), ChannelError);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ChannelFraming, OversizedMessageIsRefusedBeforeSending) {
    Pair p;
    EXPECT_THROW(p.client->send(Message{"transcribe", 1, {std::vector<float>(MAX_FRAME_BYTES / 4 + 1)}}, in(5s)),
                 ChannelError);
}

struct MalformedCase {
    const char* name;
    QByteArray body;
};
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(ChannelMalformed, IsAChannelError) {
    EXPECT_THROW((void)decode(GetParam().body), ChannelError);
}

QByteArray valid_body() {
    return encode(Message{"text", 9, {QStringLiteral("abc"), std::vector<float>{1.0f, 2.0f}}});
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelMalformed,
                         testing::Values(MalformedCase{"empty", QByteArray()},
                                         MalformedCase{"truncated", valid_body().chopped(1)},
                                         MalformedCase{"trailing_bytes", valid_body() + QByteArray(1, '\0')},
                                         MalformedCase{"unknown_tag", QByteArray::fromHex("00000000"
                                                                                          "01"
                                                                                          "78"
                                                                                          "01000000"
                                                                                          "09")},
                                         MalformedCase{"text_length_past_end", QByteArray::fromHex("00000000"
                                                                                                   "01"
                                                                                                   "78"
                                                                                                   "01000000"
                                                                                                   "02"
                                                                                                   "ffffff7f"
                                                                                                   "41")},
                                         MalformedCase{"float_count_past_end", QByteArray::fromHex("00000000"
                                                                                                   "01"
                                                                                                   "78"
                                                                                                   "01000000"
                                                                                                   "01"
                                                                                                   "ffffffff"
                                                                                                   "00000000")},
                                         MalformedCase{"item_count_past_end", QByteArray::fromHex("00000000"
                                                                                                  "01"
                                                                                                  "78"
                                                                                                  "ffffffff")},
                                         MalformedCase{"word_too_long", QByteArray::fromHex("00000000"
                                                                                            "ff") +
                                                                            QByteArray(255, 'a') +
                                                                            QByteArray::fromHex("00000000")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hand-played client against the server's half: the server must accept no message and drop the connection.
struct AuthCase {
    const char* name;
    void (*client)(platform::ByteStream& s);
    bool is_timeout;
};
void PrintTo(const AuthCase& c, std::ostream* os) {
    *os << c.name;
}

class ChannelAuth : public testing::TestWithParam<AuthCase> {};

TEST_P(ChannelAuth, ServerAcceptsNoMessageAndDropsTheConnection) {
    RawPair raw;
    auto server = std::async(std::launch::async, [&] {
        auto ch = Channel::authenticate_as_server(std::move(raw.server), KEY, in(GetParam().is_timeout ? 300ms : 5s));
        return ch->receive(in(5s));
    });
    GetParam().client(*raw.client);
    if (GetParam().is_timeout) {
        EXPECT_THROW((void)server.get(), TimeoutError);
    } else {
        EXPECT_THROW((void)server.get(), ChannelError);
    }
    EXPECT_TRUE(dropped(*raw.client));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelAuth,
                         testing::Values(AuthCase{"wrong_key",
                                                  [](platform::ByteStream& s) {
                                                      test::prove_as_client(
                                                          s, QByteArrayLiteral("ffffffffffffffffffffffffffffffff"));
                                                  },
                                                  false},
                                         AuthCase{"garbage",
                                                  [](platform::ByteStream& s) {
                                                      (void)s.write_all(bytes_of(QByteArray(200, '\x5a')), in(5s));
                                                  },
                                                  false},
                                         AuthCase{"silent", [](platform::ByteStream&) {}, true},
                                         AuthCase{"reflected_server_challenge",
                                                  [](platform::ByteStream& s) {
                                                      const QByteArray theirs = read_n(s, CHALLENGE_BYTES);
                                                      (void)s.write_all(bytes_of(theirs + theirs), in(5s));
                                                  },
                                                  false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelAuth, OversizedFrameAfterAuthenticationIsRefusedBeforeAllocation) {
    RawPair raw;
    auto server = std::async(std::launch::async, [&] {
        auto ch = Channel::authenticate_as_server(std::move(raw.server), KEY, in(5s));
        return ch->receive(in(5s));
    });
    test::prove_as_client(*raw.client, KEY);
    ASSERT_EQ(read_n(*raw.client, CHALLENGE_BYTES).size(), static_cast<qsizetype>(CHALLENGE_BYTES));
    (void)raw.client->write_all(bytes_of(QByteArray::fromHex("ffffffff")), in(5s));
    try {
        (void)server.get();
        ADD_FAILURE() << "an oversized frame was accepted";
    } catch (const ChannelError& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(dropped(*raw.client));
}

TEST(ChannelAuth, ClientRejectsAServerThatCannotProveTheKey) {
    RawPair raw;
    auto client = std::async(std::launch::async,
                             [&] { return Channel::authenticate_as_client(std::move(raw.client), KEY, in(5s)); });
    (void)raw.server->write_all(bytes_of(QByteArray(static_cast<qsizetype>(CHALLENGE_BYTES), 'c')), in(5s));
    ASSERT_EQ(read_n(*raw.server, 2 * CHALLENGE_BYTES).size(), static_cast<qsizetype>(2 * CHALLENGE_BYTES));
    (void)raw.server->write_all(bytes_of(QByteArray(static_cast<qsizetype>(CHALLENGE_BYTES), 'p')), in(5s));
    EXPECT_THROW((void)client.get(), ChannelError);
    EXPECT_TRUE(dropped(*raw.server));
}

TEST(ChannelAuth, NamesAndKeysAreFreshHexOfTheRightLength) {
    const std::string a = new_channel_name(), b = new_channel_name();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("sayquill-", 0), 0u);
    EXPECT_EQ(a.size(), 9u + 16u);
    const std::string k = new_key_text();
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(k, new_key_text());
}

} // namespace
} // namespace sayquill::channel
