// SPDX-License-Identifier: MIT
// Reading WAV files and converting them to the recogniser's 16 kHz mono floats.
#pragma once

#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace sayquill::wav {

/// The file is not a WAV file this reader understands, or cannot be read.
class WavError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Interleaved samples as floats in -1..1, with their rate and channel count.
struct Audio {
    std::vector<float> samples;
    int rate_hz = 0;
    int channels = 0;
};

/// Reads 16-bit PCM or 32-bit float WAV data (plain or WAVE_FORMAT_EXTENSIBLE), any rate and channel count.
[[nodiscard]] Audio read(const std::filesystem::path& path);

/// Mono at `out_hz`: channels averaged, then a windowed-sinc (Blackman, 32 zero crossings a side) resampler whose
/// cut-off follows the lower of the two Nyquist frequencies.
[[nodiscard]] std::vector<float> to_mono(const Audio& audio, int out_hz);

/// The resampler alone, for one channel.
[[nodiscard]] std::vector<float> resample(std::span<const float> in, int in_hz, int out_hz);

} // namespace sayquill::wav
