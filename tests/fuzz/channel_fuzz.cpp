// SPDX-License-Identifier: MIT
// Fuzz target: any bytes arriving on an authenticated channel, received as the recognition process receives
// requests or as the application receives replies, must end in messages or a clean error, never a crash or hang.
#include "speech/channel.h"
#include "speech/worker.h"
#include "support/channel_peer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

using namespace sayquill;

const QByteArray KEY("0123456789abcdef0123456789abcdef");

// The other end: it passes the authentication as the real peer would, then sends the fuzz bytes and closes.
class ScriptedPeer final : public platform::ByteStream {
  public:
    ScriptedPeer(bool is_peer_client, std::span<const std::uint8_t> data)
        : is_peer_client_(is_peer_client), data_(data) {
        if (!is_peer_client_) {
            // The peer is the application: its challenge comes first.
            pending_ = QByteArray(static_cast<qsizetype>(channel::CHALLENGE_BYTES), 's');
        }
    }

    std::optional<std::size_t> read_some(std::span<std::byte> buffer, platform::Deadline) override {
        if (pending_.isEmpty() && is_authenticated_) {
            const std::size_t n = std::min(buffer.size(), data_.size());
            std::memcpy(buffer.data(), data_.data(), n);
            data_ = data_.subspan(n);
            return n;
        }
        if (pending_.isEmpty()) {
            return 0; // the channel asked for more of the handshake than there is
        }
        const std::size_t n = std::min(buffer.size(), static_cast<std::size_t>(pending_.size()));
        std::memcpy(buffer.data(), pending_.constData(), n);
        pending_.remove(0, static_cast<qsizetype>(n));
        if (pending_.isEmpty() && !is_peer_client_) {
            is_authenticated_ = written_.size() >= static_cast<qsizetype>(channel::CHALLENGE_BYTES) * 2;
        }
        return n;
    }

    bool write_all(std::span<const std::byte> bytes, platform::Deadline) override {
        written_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
        const auto challenge = static_cast<qsizetype>(channel::CHALLENGE_BYTES);
        if (is_peer_client_ && !is_authenticated_) {
            if (written_.size() == challenge) {
                // The application's challenge: answer with ours and the client's proof.
                const QByteArray mine(challenge, 'c');
                pending_ = mine + test::mac(KEY, "sayquill client", written_, mine);
            } else if (written_.size() == 2 * challenge) {
                is_authenticated_ = true; // the application's proof; what follows is the fuzz input
            }
        } else if (!is_peer_client_ && !is_authenticated_ && written_.size() == 2 * challenge) {
            // The recognition process's challenge and proof: prove the key back.
            const QByteArray theirs = written_.left(challenge);
            pending_ = test::mac(KEY, "sayquill server", theirs, QByteArray(challenge, 's'));
        }
        return true;
    }

    void shutdown() noexcept override {}

  private:
    bool is_peer_client_;
    bool is_authenticated_ = false;
    std::span<const std::uint8_t> data_;
    QByteArray pending_;
    QByteArray written_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the receiving end.
    const bool is_worker = (data[0] & 1) != 0;
    auto stream = std::make_unique<ScriptedPeer>(!is_worker, std::span(data + 1, size - 1));
    const auto deadline = channel::Clock::now() + std::chrono::seconds(5);
    std::unique_ptr<channel::Channel> ch;
    try {
        ch = is_worker ? channel::Channel::authenticate_as_client(std::move(stream), KEY, deadline)
                       : channel::Channel::authenticate_as_server(std::move(stream), KEY, deadline);
    } catch (const std::exception&) {
        __builtin_trap(); // the scripted peer always knows the key
    }
    while (true) {
        std::optional<channel::Message> m;
        try {
            m = ch->receive(deadline);
        } catch (const ChannelError&) {
            return 0;
        } catch (const TimeoutError&) {
            return 0;
        }
        if (!m) {
            return 0;
        }
        // What each end does with a message before any model or process is involved.
        try {
            if (is_worker) {
                if (m->word == "transcribe") {
                    (void)worker::parse_request(m->payload);
                }
            } else {
                (void)channel::reply_text(*m);
            }
        } catch (const std::exception&) {
            // A refused request or a malformed reply: the receiver answers or fails the call.
        }
    }
}
