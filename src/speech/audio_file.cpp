// SPDX-License-Identifier: MIT
// Reading an audio file through miniaudio's decoders and resampler.
#include "speech/audio_file.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <miniaudio.h>
#include <optional>
#include <string>
#include <type_traits>

namespace sayquill::audio_file {
namespace {

struct Decoder {
    ma_decoder decoder{};
    bool is_open = false;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (is_open) {
            ma_decoder_uninit(&decoder);
        }
    }
};

// Windows paths are wide: miniaudio opens them with its own wide-character call.
template <class Char> ma_result open_file(const Char* path, const ma_decoder_config& config, ma_decoder& decoder) {
    if constexpr (std::is_same_v<Char, wchar_t>) {
        return ma_decoder_init_file_w(path, &config, &decoder);
    } else {
        return ma_decoder_init_file(path, &config, &decoder);
    }
}

ma_decoder_config mono_16k() {
    return ma_decoder_config_init(ma_format_f32, 1, RATE_HZ);
}

[[noreturn]] void refuse(const std::string& what, ma_result result) {
    throw AudioFileError("cannot read " + what + ": " + ma_result_description(result));
}

// No decoder took the data: miniaudio says only "Unknown error" then, which tells the user nothing.
[[noreturn]] void unsupported(const std::string& what, ma_result result) {
    if (result == MA_ACCESS_DENIED || result == MA_IO_ERROR || result == MA_OUT_OF_MEMORY) {
        refuse(what, result);
    }
    throw AudioFileError(what + " is not an audio file this program reads (WAV, FLAC, MP3, OGG Vorbis), or it is "
                                "damaged");
}

// Reads in blocks until the decoder has no more: some formats do not know their length before the end.
std::vector<float> drain(Decoder& d, const std::string& what, std::size_t max_samples) {
    std::vector<float> out;
    std::array<float, 16384> block{};
    while (true) {
        ma_uint64 got = 0;
        const ma_result result = ma_decoder_read_pcm_frames(&d.decoder, block.data(), block.size(), &got);
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
        if (out.size() > max_samples) {
            throw AudioFileError(what + " is too long: at most " +
                                 std::to_string(max_samples / static_cast<std::size_t>(RATE_HZ)) +
                                 " s are transcribed at once");
        }
        if (result == MA_AT_END || got == 0) {
            break;
        }
        if (result != MA_SUCCESS) {
            refuse(what, result);
        }
    }
    if (out.empty()) {
        throw AudioFileError(what + " holds no audio");
    }
    return out;
}

// The first two packets of an Ogg stream (a Vorbis stream's identification and comment headers), put together
// from the segments of the pages they span; a packet the data ends inside is left out.
std::vector<std::vector<std::uint8_t>> first_ogg_packets(std::span<const std::byte> bytes) {
    std::vector<std::vector<std::uint8_t>> done;
    std::vector<std::uint8_t> packet;
    std::size_t at = 0;
    while (at + 27 <= bytes.size() && std::memcmp(bytes.data() + at, "OggS", 4) == 0) {
        const auto segments = static_cast<std::size_t>(bytes[at + 26]);
        std::size_t body = at + 27 + segments;
        for (std::size_t i = 0; i < segments && body <= bytes.size(); ++i) {
            const auto lacing = static_cast<std::size_t>(bytes[at + 27 + i]);
            if (body + lacing > bytes.size()) {
                return done;
            }
            const auto* from = reinterpret_cast<const std::uint8_t*>(bytes.data() + body);
            packet.insert(packet.end(), from, from + lacing);
            body += lacing;
            if (lacing < 255) {
                done.push_back(std::move(packet));
                packet.clear();
                if (done.size() == 2) {
                    return done;
                }
            }
        }
        at = body;
    }
    return done;
}

bool is_vorbis_header(const std::vector<std::uint8_t>& packet, std::uint8_t type) {
    return packet.size() >= 7 && packet[0] == type && std::memcmp(packet.data() + 1, "vorbis", 6) == 0;
}

// stb_vorbis reads the comment header's vendor and comment lengths as given, and spends minutes and gigabytes on a
// few bytes that claim billions, or on a header the data ends inside (found by fuzzing): the header must be whole
// and every length must fit in it.
void check_vorbis_comments(std::span<const std::byte> bytes, const std::string& what) {
    const auto packets = first_ogg_packets(bytes);
    if (packets.empty() || !is_vorbis_header(packets[0], 1)) {
        return; // not Ogg Vorbis: the decoders judge it
    }
    const auto damaged = [&] {
        throw AudioFileError(what + " is damaged: its Vorbis comment header is cut short or claims more than it "
                                    "holds");
    };
    if (packets.size() < 2 || !is_vorbis_header(packets[1], 3)) {
        damaged();
    }
    const std::vector<std::uint8_t>& packet = packets[1];
    std::size_t at = 7;
    const auto u32 = [&]() -> std::optional<std::uint64_t> {
        if (at + 4 > packet.size()) {
            return std::nullopt;
        }
        const std::uint64_t v = std::uint64_t{packet[at]} | (std::uint64_t{packet[at + 1]} << 8) |
                                (std::uint64_t{packet[at + 2]} << 16) | (std::uint64_t{packet[at + 3]} << 24);
        at += 4;
        return v;
    };
    const auto text = [&]() {
        const auto n = u32();
        if (!n || *n > packet.size() - at) {
            return false;
        }
        at += static_cast<std::size_t>(*n);
        return true;
    };
    bool is_whole = text();
    const auto count = is_whole ? u32() : std::nullopt;
    is_whole = count.has_value() && *count <= (packet.size() - at) / 4;
    for (std::uint64_t i = 0; is_whole && i < *count; ++i) {
        is_whole = text();
    }
    if (!is_whole) {
        damaged();
    }
}

} // namespace

std::vector<float> read(const std::filesystem::path& path, std::size_t max_samples) {
    const std::string what = path.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw AudioFileError("cannot open " + what + ": " +
                             (std::filesystem::exists(path, ec) ? "it is not a file" : "no such file"));
    }
    {
        // Ogg files are compressed and small: read whole, they get the comment check of decode().
        std::ifstream in(path, std::ios::binary);
        std::array<char, 4> magic{};
        if (in.read(magic.data(), magic.size()) && std::memcmp(magic.data(), "OggS", magic.size()) == 0) {
            in.seekg(0);
            const std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return decode(std::as_bytes(std::span(all)), what, max_samples);
        }
    }
    Decoder d;
    const ma_decoder_config config = mono_16k();
    const ma_result result = open_file(path.c_str(), config, d.decoder);
    if (result != MA_SUCCESS) {
        unsupported(what, result);
    }
    d.is_open = true;
    return drain(d, what, max_samples);
}

std::vector<float> decode(std::span<const std::byte> bytes, const std::string& what, std::size_t max_samples) {
    check_vorbis_comments(bytes, what);
    Decoder d;
    const ma_decoder_config config = mono_16k();
    const ma_result result = ma_decoder_init_memory(bytes.data(), bytes.size(), &config, &d.decoder);
    if (result != MA_SUCCESS) {
        unsupported(what, result);
    }
    d.is_open = true;
    return drain(d, what, max_samples);
}

} // namespace sayquill::audio_file
