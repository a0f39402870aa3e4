// SPDX-License-Identifier: MIT
// WAV images played from memory with PlaySound.
#include "platform/wav_player.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

namespace sayquill::platform {

void play_wav_image(std::span<const std::uint8_t> image) {
    // SND_SYNC: the calling thread (a cue's own) waits for the end; SND_NODEFAULT: a bad image plays nothing
    // instead of the system's default sound.
    if (!PlaySoundW(reinterpret_cast<LPCWSTR>(image.data()), nullptr, SND_MEMORY | SND_SYNC | SND_NODEFAULT)) {
        throw PlaybackError("PlaySound could not play the image");
    }
}

} // namespace sayquill::platform
