// SPDX-License-Identifier: MIT
// Reading an audio file (WAV, FLAC, MP3, OGG Vorbis) as the recogniser's 16 kHz mono floats.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sayquill::audio_file {

/// The file cannot be opened, is not in a format this reader knows, is damaged, or holds no audio.
class AudioFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The recogniser's rate.
inline constexpr int RATE_HZ = 16000;

/// The samples of `path` as mono floats at 16 kHz: WAV (PCM or float), FLAC, MP3 and OGG Vorbis through miniaudio,
/// which also mixes the channels down and resamples. More than `max_samples` is refused as soon as they are
/// decoded (a header may claim a rate of a few hertz, which resampling turns into billions of samples). Throws
/// AudioFileError naming the file. Thread: any.
[[nodiscard]] std::vector<float> read(const std::filesystem::path& path, std::size_t max_samples);

/// The same for a file's bytes in memory; `what` names them in errors.
[[nodiscard]] std::vector<float> decode(std::span<const std::byte> bytes, const std::string& what,
                                        std::size_t max_samples);

} // namespace sayquill::audio_file
