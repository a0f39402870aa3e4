// SPDX-License-Identifier: MIT
// One end of the channel's authentication played by hand over a raw stream, for tests that then misbehave.
#pragma once

#include "platform/channel_endpoint.h"
#include "speech/channel.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <cstring>
#include <vector>

namespace sayquill::test {

inline std::vector<std::byte> bytes_of(const QByteArray& b) {
    std::vector<std::byte> v(static_cast<std::size_t>(b.size()));
    std::memcpy(v.data(), b.constData(), v.size());
    return v;
}

/// Exactly `n` bytes, or empty when the stream ended or 5 s passed.
inline QByteArray read_n(platform::ByteStream& s, std::size_t n) {
    QByteArray out(static_cast<qsizetype>(n), '\0');
    std::size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < n) {
        auto r = s.read_some(std::span(reinterpret_cast<std::byte*>(out.data()) + got, n - got), deadline);
        if (!r || *r == 0) {
            return {};
        }
        got += *r;
    }
    return out;
}

inline QByteArray mac(const QByteArray& key, const char* role, const QByteArray& a, const QByteArray& b) {
    QMessageAuthenticationCode m(QCryptographicHash::Sha256, key);
    m.addData(QByteArray(role));
    m.addData(a);
    m.addData(b);
    return m.result();
}

/// The client's half: reads the server's challenge, sends a fixed challenge and a proof made with `key`.
inline void prove_as_client(platform::ByteStream& s, const QByteArray& key) {
    const QByteArray theirs = read_n(s, channel::CHALLENGE_BYTES);
    const QByteArray mine(static_cast<qsizetype>(channel::CHALLENGE_BYTES), 'x');
    (void)s.write_all(bytes_of(mine + mac(key, "sayquill client", theirs, mine)),
                      std::chrono::steady_clock::now() + std::chrono::seconds(5));
}

/// The server's half: sends a challenge, reads the client's challenge and proof (unchecked), proves `key`.
inline bool prove_as_server(platform::ByteStream& s, const QByteArray& key) {
    const QByteArray mine(static_cast<qsizetype>(channel::CHALLENGE_BYTES), 's');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    (void)s.write_all(bytes_of(mine), deadline);
    const QByteArray hello = read_n(s, 2 * channel::CHALLENGE_BYTES);
    if (hello.isEmpty()) {
        return false;
    }
    return s.write_all(bytes_of(mac(key, "sayquill server", hello.left(channel::CHALLENGE_BYTES), mine)), deadline);
}

} // namespace sayquill::test
