// SPDX-License-Identifier: MIT
// WAV reading and windowed-sinc resampling.
#include "speech/wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>

namespace sayquill::wav {
namespace {

std::uint32_t u32(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24);
}
std::uint16_t u16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

constexpr int ZERO_CROSSINGS = 32;

double blackman(double x) { // x in -1..1
    const double a = std::numbers::pi * (x + 1.0);
    return 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2.0 * a);
}

} // namespace

Audio read(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw WavError("cannot open " + path.string());
    }
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        throw WavError(path.string() + " is not a WAV file");
    }
    int format = 0, bits = 0;
    Audio out;
    const char* data = nullptr;
    std::size_t data_size = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const char* chunk = bytes.data() + at;
        const std::size_t size = u32(chunk + 4);
        const std::size_t body = at + 8;
        const std::size_t avail = std::min(size, bytes.size() - body);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
            format = u16(chunk + 8);
            out.channels = u16(chunk + 10);
            out.rate_hz = static_cast<int>(u32(chunk + 12));
            bits = u16(chunk + 22);
            if (format == 0xFFFE && avail >= 26) {
                format = u16(chunk + 32); // the sub-format's first two bytes are the plain format code
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            data_size = avail;
        }
        at = body + size + (size & 1u);
    }
    if (data == nullptr || out.channels <= 0 || out.rate_hz <= 0) {
        throw WavError(path.string() + " has no audio data or no format");
    }
    if (format == 1 && bits == 16) {
        out.samples.resize(data_size / 2);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
            out.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16(data + 2 * i))) / 32768.0f;
        }
    } else if (format == 3 && bits == 32) {
        out.samples.resize(data_size / 4);
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
            const std::uint32_t v = u32(data + 4 * i);
            std::memcpy(&out.samples[i], &v, 4);
        }
    } else {
        throw WavError(path.string() + ": only 16-bit PCM and 32-bit float WAV data are read (format " +
                       std::to_string(format) + ", " + std::to_string(bits) + " bits)");
    }
    return out;
}

std::vector<float> resample(std::span<const float> in, int in_hz, int out_hz) {
    if (in_hz == out_hz || in.empty()) {
        return {in.begin(), in.end()};
    }
    const double step = static_cast<double>(in_hz) / out_hz;                  // input samples per output sample
    const double cutoff = std::min(1.0, static_cast<double>(out_hz) / in_hz); // of the input's Nyquist
    const double half_width = ZERO_CROSSINGS / cutoff;                        // in input samples
    const auto n_out = static_cast<std::size_t>(std::floor(static_cast<double>(in.size()) / step));
    std::vector<float> out(n_out);
    const auto last = static_cast<long>(in.size()) - 1;
    for (std::size_t n = 0; n < n_out; ++n) {
        const double t = static_cast<double>(n) * step;
        const long lo = std::max(0L, static_cast<long>(std::ceil(t - half_width)));
        const long hi = std::min(last, static_cast<long>(std::floor(t + half_width)));
        double acc = 0.0;
        for (long k = lo; k <= hi; ++k) {
            const double d = t - static_cast<double>(k);
            const double x = cutoff * d;
            const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            acc += static_cast<double>(in[static_cast<std::size_t>(k)]) * cutoff * sinc * blackman(d / half_width);
        }
        out[n] = static_cast<float>(acc);
    }
    return out;
}

std::vector<float> to_mono(const Audio& audio, int out_hz) {
    const auto channels = static_cast<std::size_t>(audio.channels);
    std::vector<float> mono(audio.samples.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += audio.samples[i * channels + c];
        }
        mono[i] = sum / static_cast<float>(channels);
    }
    return resample(mono, audio.rate_hz, out_hz);
}

} // namespace sayquill::wav
