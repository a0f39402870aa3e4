// SPDX-License-Identifier: MIT
// Framing and mutual authentication of the recognition channel. Every byte read is untrusted.
#include "speech/channel.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <array>
#include <bit>
#include <cstring>
#include <system_error>

namespace sayquill::channel {
namespace {

enum class Tag : std::uint8_t { Null = 0, Floats = 1, Text = 2, Float = 3, Texts = 4 };

constexpr std::size_t MAX_WORD_BYTES = 64;
constexpr std::size_t LENGTH_BYTES = 4;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

QByteArray random_bytes(std::size_t n) {
    QByteArray out(static_cast<qsizetype>(n), '\0');
    for (std::size_t i = 0; i < n; i += 4) {
        const quint32 r = QRandomGenerator::system()->generate();
        std::memcpy(out.data() + i, &r, std::min<std::size_t>(4, n - i));
    }
    return out;
}

QString hex(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex());
}

// Constant time: the time taken does not tell how many leading bytes matched.
bool same_bytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

// The role label keeps one end's proof from being reflected back as the other's.
QByteArray proof(const QByteArray& key, const char* role, const QByteArray& first, const QByteArray& second) {
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, key);
    mac.addData(QByteArray(role));
    mac.addData(first);
    mac.addData(second);
    return mac.result();
}

void put_u32(QByteArray& out, std::uint32_t v) {
    const std::array<char, 4> b{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                                static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    out.append(b.data(), b.size());
}

std::uint32_t get_u32(const std::byte* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put_text(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    put_u32(out, static_cast<std::uint32_t>(utf8.size()));
    out.append(utf8);
}

void put_floats_le(QByteArray& out, const std::vector<float>& v) {
    put_u32(out, static_cast<std::uint32_t>(v.size()));
    const qsizetype at = out.size();
    out.resize(at + static_cast<qsizetype>(v.size() * sizeof(float)));
    if constexpr (std::endian::native == std::endian::little) {
        if (!v.empty()) {
            std::memcpy(out.data() + at, v.data(), v.size() * sizeof(float));
        }
    } else {
        for (std::size_t i = 0; i < v.size(); ++i) {
            const auto u = std::bit_cast<std::uint32_t>(v[i]);
            for (int b = 0; b < 4; ++b) {
                out[at + static_cast<qsizetype>(i * 4) + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
            }
        }
    }
}

std::size_t value_size(const Value& v) {
    struct Size {
        std::size_t operator()(std::monostate) const { return 0; }
        std::size_t operator()(const std::vector<float>& f) const { return 4 + f.size() * sizeof(float); }
        std::size_t operator()(const QString& s) const { return 4 + static_cast<std::size_t>(s.size()) * 3; }
        std::size_t operator()(double) const { return 8; }
        std::size_t operator()(const QStringList& l) const {
            std::size_t n = 4;
            for (const auto& s : l) {
                n += 4 + static_cast<std::size_t>(s.size()) * 3;
            }
            return n;
        }
    };
    return 1 + std::visit(Size{}, v);
}

// Reads a body front to back; any length that points past the end is malformed.
class Reader {
  public:
    explicit Reader(const QByteArray& body)
        : p_(reinterpret_cast<const std::byte*>(body.constData())), left_(static_cast<std::size_t>(body.size())) {}

    const std::byte* take(std::size_t n) {
        if (n > left_) {
            throw ChannelError("malformed message: a length points past the end of the frame");
        }
        const std::byte* at = p_;
        p_ += n;
        left_ -= n;
        return at;
    }
    std::uint32_t u32() { return get_u32(take(4)); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
    QString text() {
        const std::uint32_t n = u32();
        const std::byte* at = take(n);
        return QString::fromUtf8(reinterpret_cast<const char*>(at), static_cast<qsizetype>(n));
    }
    [[nodiscard]] std::size_t left() const { return left_; }

  private:
    const std::byte* p_;
    std::size_t left_;
};

} // namespace

std::string new_channel_name() {
    return "sayquill-" + hex(random_bytes(8)).toStdString();
}
std::string new_key_text() {
    return hex(random_bytes(16)).toStdString();
}

QByteArray encode(const Message& message) {
    if (message.word.size() > MAX_WORD_BYTES) {
        throw ChannelError("message word too long");
    }
    std::size_t estimate = 4 + 1 + message.word.size() + 4;
    for (const auto& v : message.payload) {
        estimate += value_size(v);
    }
    QByteArray out;
    out.reserve(static_cast<qsizetype>(std::min(estimate, MAX_FRAME_BYTES + 64)));
    put_u32(out, message.request);
    out.append(static_cast<char>(message.word.size()));
    out.append(message.word.data(), static_cast<qsizetype>(message.word.size()));
    put_u32(out, static_cast<std::uint32_t>(message.payload.size()));
    for (const auto& v : message.payload) {
        if (std::holds_alternative<std::monostate>(v)) {
            out.append(static_cast<char>(Tag::Null));
        } else if (const auto* f = std::get_if<std::vector<float>>(&v)) {
            if (f->size() * sizeof(float) > MAX_FRAME_BYTES) {
                throw ChannelError("message too large for the channel");
            }
            out.append(static_cast<char>(Tag::Floats));
            put_floats_le(out, *f);
        } else if (const auto* s = std::get_if<QString>(&v)) {
            out.append(static_cast<char>(Tag::Text));
            put_text(out, *s);
        } else if (const auto* d = std::get_if<double>(&v)) {
            out.append(static_cast<char>(Tag::Float));
            const auto u = std::bit_cast<std::uint64_t>(*d);
            put_u32(out, static_cast<std::uint32_t>(u & 0xFFFFFFFFu));
            put_u32(out, static_cast<std::uint32_t>(u >> 32));
        } else {
            const auto& list = std::get<QStringList>(v);
            out.append(static_cast<char>(Tag::Texts));
            put_u32(out, static_cast<std::uint32_t>(list.size()));
            for (const auto& item : list) {
                put_text(out, item);
            }
        }
    }
    if (static_cast<std::size_t>(out.size()) > MAX_FRAME_BYTES) {
        throw ChannelError("message of " + std::to_string(out.size()) + " bytes is over the channel's limit of " +
                           std::to_string(MAX_FRAME_BYTES));
    }
    return out;
}

QString reply_text(const Message& reply) {
    if (reply.payload.size() == 1) {
        if (const auto* s = std::get_if<QString>(&reply.payload[0])) {
            return *s;
        }
    }
    throw ChannelError("malformed reply '" + reply.word + "' from the recognition process");
}

std::size_t encoded_size(const Message& message) {
    std::size_t n = 4 + 1 + message.word.size() + 4;
    for (const auto& v : message.payload) {
        n += 1;
        if (const auto* f = std::get_if<std::vector<float>>(&v)) {
            n += 4 + f->size() * sizeof(float);
        } else if (const auto* s = std::get_if<QString>(&v)) {
            n += 4 + static_cast<std::size_t>(s->toUtf8().size());
        } else if (std::holds_alternative<double>(v)) {
            n += 8;
        } else if (const auto* l = std::get_if<QStringList>(&v)) {
            n += 4;
            for (const auto& item : *l) {
                n += 4 + static_cast<std::size_t>(item.toUtf8().size());
            }
        }
    }
    return n;
}

Message decode(const QByteArray& body) {
    Reader r(body);
    Message m;
    m.request = r.u32();
    const std::uint8_t word_len = r.u8();
    if (word_len > MAX_WORD_BYTES) {
        throw ChannelError("malformed message: word too long");
    }
    const std::byte* word = r.take(word_len);
    m.word.assign(reinterpret_cast<const char*>(word), word_len);
    const std::uint32_t count = r.u32();
    // No reserve: the count is untrusted; every item takes at least its tag byte, so the loop is bounded.
    for (std::uint32_t i = 0; i < count; ++i) {
        switch (static_cast<Tag>(r.u8())) {
        case Tag::Null:
            m.payload.emplace_back(std::monostate{});
            break;
        case Tag::Floats: {
            const std::uint32_t n = r.u32();
            if (n > r.left() / sizeof(float)) {
                throw ChannelError("malformed message: a length points past the end of the frame");
            }
            const std::byte* at = r.take(static_cast<std::size_t>(n) * sizeof(float));
            std::vector<float> v(n);
            if constexpr (std::endian::native == std::endian::little) {
                if (n != 0) {
                    std::memcpy(v.data(), at, v.size() * sizeof(float));
                }
            } else {
                for (std::size_t k = 0; k < n; ++k) {
                    v[k] = std::bit_cast<float>(get_u32(at + k * 4));
                }
            }
            m.payload.emplace_back(std::move(v));
            break;
        }
        case Tag::Text:
            m.payload.emplace_back(r.text());
            break;
        case Tag::Float: {
            const std::uint64_t lo = r.u32();
            const std::uint64_t hi = r.u32();
            m.payload.emplace_back(std::bit_cast<double>(lo | (hi << 32)));
            break;
        }
        case Tag::Texts: {
            const std::uint32_t n = r.u32();
            QStringList list;
            for (std::uint32_t k = 0; k < n; ++k) {
                list.append(r.text());
            }
            m.payload.emplace_back(std::move(list));
            break;
        }
        default:
            throw ChannelError("malformed message: unknown item type");
        }
    }
    if (r.left() != 0) {
        throw ChannelError("malformed message: bytes left after the last item");
    }
    return m;
}

Channel::Channel(std::unique_ptr<platform::ByteStream> stream) : stream_(std::move(stream)) {}

void Channel::_broke(const std::string& why) {
    is_broken_ = true;
    stream_->shutdown();
    throw ChannelError(why);
}

bool Channel::_read_exact(std::byte* out, std::size_t n, Deadline deadline, bool is_frame_start) {
    std::size_t got = 0;
    while (got < n) {
        std::optional<std::size_t> r;
        try {
            r = stream_->read_some(std::span<std::byte>(out + got, n - got), deadline);
        } catch (const std::system_error& e) {
            _broke(std::string("the channel broke: ") + e.what());
        }
        if (!r) {
            if (is_frame_start && got == 0) {
                throw TimeoutError("no message arrived before the deadline");
            }
            is_broken_ = true;
            stream_->shutdown();
            throw TimeoutError("the deadline passed inside a message");
        }
        if (*r == 0) {
            if (is_frame_start && got == 0) {
                // A close between messages is the other end's clean end.
                is_broken_ = true;
                return false;
            }
            _broke("the channel ended inside a message");
        }
        got += *r;
    }
    return true;
}

void Channel::_write_raw(const QByteArray& bytes, Deadline deadline) {
    bool done = false;
    try {
        done = stream_->write_all(std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.constData()),
                                                             static_cast<std::size_t>(bytes.size())),
                                  deadline);
    } catch (const std::system_error& e) {
        _broke(std::string("the channel broke: ") + e.what());
    }
    if (!done) {
        is_broken_ = true;
        stream_->shutdown();
        throw TimeoutError("the deadline passed while sending");
    }
}

void Channel::send(const Message& message, Deadline deadline) {
    if (is_broken_) {
        throw ChannelError("the channel is broken");
    }
    const QByteArray body = encode(message);
    QByteArray prefix;
    put_u32(prefix, static_cast<std::uint32_t>(body.size()));
    _write_raw(prefix, deadline);
    _write_raw(body, deadline);
}

std::optional<Message> Channel::receive(Deadline deadline) {
    if (is_broken_) {
        throw ChannelError("the channel is broken");
    }
    std::array<std::byte, LENGTH_BYTES> prefix{};
    if (!_read_exact(prefix.data(), 1, deadline, true)) {
        return std::nullopt;
    }
    _read_exact(prefix.data() + 1, LENGTH_BYTES - 1, deadline, false);
    const std::uint32_t length = get_u32(prefix.data());
    if (length > MAX_FRAME_BYTES) {
        _broke("frame of " + std::to_string(length) + " bytes refused: the limit is " +
               std::to_string(MAX_FRAME_BYTES));
    }
    QByteArray body(static_cast<qsizetype>(length), Qt::Uninitialized);
    _read_exact(reinterpret_cast<std::byte*>(body.data()), length, deadline, false);
    try {
        return decode(body);
    } catch (const ChannelError& e) {
        _broke(e.what());
    }
}

void Channel::shutdown() noexcept {
    is_broken_ = true;
    stream_->shutdown();
}

std::unique_ptr<Channel> Channel::authenticate_as_server(std::unique_ptr<platform::ByteStream> s, const QByteArray& key,
                                                         Deadline deadline) {
    std::unique_ptr<Channel> ch(new Channel(std::move(s)));
    const QByteArray mine = random_bytes(CHALLENGE_BYTES);
    ch->_write_raw(mine, deadline);
    QByteArray hello(static_cast<qsizetype>(2 * CHALLENGE_BYTES), Qt::Uninitialized);
    if (!ch->_read_exact(reinterpret_cast<std::byte*>(hello.data()), 2 * CHALLENGE_BYTES, deadline, true)) {
        throw ChannelError("the other end closed before proving the key");
    }
    const QByteArray theirs = hello.left(CHALLENGE_BYTES);
    if (!same_bytes(hello.mid(CHALLENGE_BYTES), proof(key, "sayquill client", mine, theirs))) {
        ch->_broke("the other end did not prove the key");
    }
    ch->_write_raw(proof(key, "sayquill server", theirs, mine), deadline);
    return ch;
}

std::unique_ptr<Channel> Channel::authenticate_as_client(std::unique_ptr<platform::ByteStream> s, const QByteArray& key,
                                                         Deadline deadline) {
    std::unique_ptr<Channel> ch(new Channel(std::move(s)));
    QByteArray theirs(static_cast<qsizetype>(CHALLENGE_BYTES), Qt::Uninitialized);
    if (!ch->_read_exact(reinterpret_cast<std::byte*>(theirs.data()), CHALLENGE_BYTES, deadline, true)) {
        throw ChannelError("the other end closed before proving the key");
    }
    const QByteArray mine = random_bytes(CHALLENGE_BYTES);
    ch->_write_raw(mine + proof(key, "sayquill client", theirs, mine), deadline);
    QByteArray answer(static_cast<qsizetype>(CHALLENGE_BYTES), Qt::Uninitialized);
    if (!ch->_read_exact(reinterpret_cast<std::byte*>(answer.data()), CHALLENGE_BYTES, deadline, true)) {
        throw ChannelError("the other end closed before proving the key");
    }
    if (!same_bytes(answer, proof(key, "sayquill server", mine, theirs))) {
        ch->_broke("the other end did not prove the key");
    }
    return ch;
}

std::unique_ptr<Channel> Channel::accept(platform::ChannelListener& listener, const QByteArray& key, Deadline deadline,
                                         const std::function<bool()>& give_up) {
    std::unique_ptr<platform::ByteStream> s;
    try {
        s = listener.accept(deadline, give_up);
    } catch (const std::system_error& e) {
        throw ChannelError(e.what());
    }
    if (!s) {
        return nullptr;
    }
    return authenticate_as_server(std::move(s), key, deadline);
}

std::unique_ptr<Channel> Channel::connect(const std::string& address, const QByteArray& key, Deadline deadline) {
    std::unique_ptr<platform::ByteStream> s;
    try {
        s = platform::connect_channel(address, deadline);
    } catch (const std::system_error& e) {
        throw ChannelError(e.what());
    }
    return authenticate_as_client(std::move(s), key, deadline);
}

} // namespace sayquill::channel
