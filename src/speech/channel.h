// SPDX-License-Identifier: MIT
// The authenticated message channel between the application and its recognition process.
#pragma once

#include "platform/channel_endpoint.h"
#include "speech/errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sayquill::channel {

/// One item of a payload: null, float32 samples (sent as raw little-endian bytes), a text, a float, a list of
/// texts.
using Value = std::variant<std::monostate, std::vector<float>, QString, double, QStringList>;

/// A word and its payload items. `request` pairs a reply with its request (0 for the first message).
struct Message {
    std::string word;
    std::uint32_t request = 0;
    std::vector<Value> payload;
};

/// Largest frame either end accepts: 120 s of samples are 7.68 MB, so 32 MiB leaves room for long recordings
/// raised in the settings file, and a forged length cannot make us allocate more.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{32} * 1024u * 1024u;
/// Bytes of each end's random challenge.
inline constexpr std::size_t CHALLENGE_BYTES = 32;

using Clock = std::chrono::steady_clock;
using platform::Deadline;

/// A new listener name "sayquill-" + 16 hex digits, and a new key of 32 hex digits, from the system's secure
/// random source. Thread: any.
std::string new_channel_name();
std::string new_key_text();

/// An authenticated connection. Thread: one sender and one receiver at a time; `shutdown` from any thread.
/// Errors: ChannelError (broken, refused, malformed, oversized), TimeoutError (a deadline passed).
class Channel final {
  public:
    /// Waits for the client on `listener` and runs the server's half of the mutual authentication with `key`
    /// (the UTF-8 bytes of the key text). `give_up` ends the wait early (the child has exited). Absent when no
    /// client came; a client that fails to prove the key is dropped and ChannelError is thrown.
    [[nodiscard]] static std::unique_ptr<Channel> accept(platform::ChannelListener& listener, const QByteArray& key,
                                                         Deadline deadline, const std::function<bool()>& give_up);

    /// Connects to `address` and runs the client's half of the authentication.
    [[nodiscard]] static std::unique_ptr<Channel> connect(const std::string& address, const QByteArray& key,
                                                          Deadline deadline);

    /// Server and client halves over an existing stream (also for tests that play one end by hand).
    [[nodiscard]] static std::unique_ptr<Channel> authenticate_as_server(std::unique_ptr<platform::ByteStream> s,
                                                                         const QByteArray& key, Deadline deadline);
    [[nodiscard]] static std::unique_ptr<Channel> authenticate_as_client(std::unique_ptr<platform::ByteStream> s,
                                                                         const QByteArray& key, Deadline deadline);

    /// Sends one whole message. ChannelError when the stream broke or the message is over the cap; TimeoutError
    /// when the deadline passed (the channel is unusable afterwards).
    void send(const Message& message, Deadline deadline);

    /// The next message; absent when the other end closed cleanly between messages. TimeoutError when nothing
    /// began to arrive before the deadline (the channel stays usable); a deadline passing inside a frame breaks
    /// the channel.
    [[nodiscard]] std::optional<Message> receive(Deadline deadline);

    /// Breaks the connection off: a thread inside send or receive wakes with ChannelError. Never fails.
    void shutdown() noexcept;

  private:
    explicit Channel(std::unique_ptr<platform::ByteStream> stream);
    // false: the other end closed before the first byte (only when `is_frame_start`).
    bool _read_exact(std::byte* out, std::size_t n, Deadline deadline, bool is_frame_start);
    void _write_raw(const QByteArray& bytes, Deadline deadline);
    [[noreturn]] void _broke(const std::string& why);

    std::unique_ptr<platform::ByteStream> stream_;
    std::atomic<bool> is_broken_{false};
};

/// The one text a reply carries ("ready", "failed", "text"); ChannelError when the payload is anything else.
[[nodiscard]] QString reply_text(const Message& reply);

/// Encodes one message body (without the length prefix) and decodes it back; decoding throws ChannelError on
/// anything malformed. Exposed for tests and benchmarks.
[[nodiscard]] QByteArray encode(const Message& message);
/// The exact size of `encode(message)` without building it.
[[nodiscard]] std::size_t encoded_size(const Message& message);
[[nodiscard]] Message decode(const QByteArray& body);

} // namespace sayquill::channel
