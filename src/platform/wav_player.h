// SPDX-License-Identifier: MIT
// Plays a WAV file image held in memory on the default playback device.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace sayquill::platform {

/// The image could not be played; the message carries the cause (PortAudio's text, GetLastError()).
struct PlaybackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Plays a canonical PCM WAV image (44-byte header, 16-bit samples) and returns when it has been played.
/// Windows: PlaySound with SND_MEMORY; Linux: a PortAudio output stream. Throws PlaybackError. Thread: any.
void play_wav_image(std::span<const std::uint8_t> image);

} // namespace sayquill::platform
