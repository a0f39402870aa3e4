// SPDX-License-Identifier: MIT
// The private local endpoint between the application and its recognition process.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sayquill::platform {

using Deadline = std::chrono::steady_clock::time_point;

/// One connected, private byte stream. One reading thread and one writing thread at a time; `shutdown` from
/// any thread. OS failures throw std::system_error carrying the OS cause.
class ByteStream {
  public:
    ByteStream() = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;
    virtual ~ByteStream() = default;

    /// Reads what is there, at least one byte: the count; 0 when the other end closed; absent when `deadline`
    /// passed with nothing to read. A shut-down stream throws.
    [[nodiscard]] virtual std::optional<std::size_t> read_some(std::span<std::byte> buffer, Deadline deadline) = 0;

    /// Writes every byte before `deadline`; returns false when it passed first. Throws when the stream broke.
    [[nodiscard]] virtual bool write_all(std::span<const std::byte> bytes, Deadline deadline) = 0;

    /// Ends both directions at once: a thread blocked in a read or write wakes with an error. Never fails.
    virtual void shutdown() noexcept = 0;
};

/// The listening end, made fresh for one recognition process and never reused. Destruction removes it (POSIX:
/// the socket and its private folder). Thread: the one that made it.
class ChannelListener {
  public:
    ChannelListener() = default;
    ChannelListener(const ChannelListener&) = delete;
    ChannelListener& operator=(const ChannelListener&) = delete;
    virtual ~ChannelListener() = default;

    /// What the client passes to `connect_channel` (POSIX: the socket's path; Win32: the pipe's name).
    [[nodiscard]] virtual std::string address() const = 0;

    /// Waits for the one client. Absent when `deadline` passed or `give_up` said true (asked a few times a
    /// second, e.g. "the child has exited"). Throws std::system_error on an OS failure.
    [[nodiscard]] virtual std::unique_ptr<ByteStream> accept(Deadline deadline,
                                                             const std::function<bool()>& give_up) = 0;
};

/// Creates a listener named `name` ("sayquill-" and 16 hex digits, chosen by the caller from a secure random
/// source). POSIX: a Unix socket in a new 0700 folder under `$XDG_RUNTIME_DIR`, else the temp folder.
/// Throws std::system_error.
[[nodiscard]] std::unique_ptr<ChannelListener> listen_channel(const std::string& name);

/// Connects to a listener's address before `deadline`. Throws std::system_error when it cannot.
[[nodiscard]] std::unique_ptr<ByteStream> connect_channel(const std::string& address, Deadline deadline);

} // namespace sayquill::platform
