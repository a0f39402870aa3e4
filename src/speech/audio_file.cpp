// SPDX-License-Identifier: MIT
// Reading an audio file through miniaudio's decoders and resampler.
#include "speech/audio_file.h"

#include <array>
#include <miniaudio.h>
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

} // namespace

std::vector<float> read(const std::filesystem::path& path, std::size_t max_samples) {
    const std::string what = path.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw AudioFileError("cannot open " + what + ": " +
                             (std::filesystem::exists(path, ec) ? "it is not a file" : "no such file"));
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
