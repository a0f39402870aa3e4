// SPDX-License-Identifier: MIT
// The Win32 audio edge under Wine: the default render endpoint's volume and PlaySound from memory.
#include "platform/volume.h"
#include "platform/wav_player.h"
#include "platform/win32/text_win32.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sayquill::platform {
namespace {

/// A canonical mono 16-bit WAV image of `count` samples of a 440 Hz tone at 44,100 Hz.
std::vector<std::uint8_t> tone_image(std::uint32_t count) {
    std::vector<std::uint8_t> image;
    const auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            image.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    const auto tag = [&](const char* t) { image.insert(image.end(), t, t + 4); };
    tag("RIFF");
    put(36 + 2 * count, 4);
    tag("WAVE");
    tag("fmt ");
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(44100, 4);
    put(88200, 4);
    put(2, 2);
    put(16, 2);
    tag("data");
    put(2 * count, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const double v = 3000.0 * std::sin(2 * 3.141592653589793 * 440.0 * i / 44100.0);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
    }
    return image;
}

TEST(VolumeWin32, ReadsTheDefaultRenderEndpoint) {
    const auto volume = default_playback_volume();
    const float level = volume->scalar();
    EXPECT_GE(level, 0.0F);
    EXPECT_LE(level, 1.0F);
}

// Wine 8 reads the master volume but answers E_NOTIMPL to SetMasterVolumeLevelScalar: then the failure must
// arrive as a VolumeError that names the step and the system's text; on Windows the value must stick.
TEST(VolumeWin32, SettingEitherSticksOrFailsWithTheCause) {
    const auto volume = default_playback_volume();
    const float before = volume->scalar();
    try {
        volume->set_scalar(before * 0.5F);
        EXPECT_NEAR(volume->scalar(), before * 0.5F, 0.01F);
        volume->set_scalar(before);
        EXPECT_NEAR(volume->scalar(), before, 0.01F);
    } catch (const VolumeError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("setting the playback volume: ", 0), 0U) << message;
        EXPECT_GT(message.size(), std::string("setting the playback volume: ").size()) << message;
        // Wine's E_NOTIMPL in the system's words and number ("Not implemented. (error 2147500033)"); any other
        // refusal is a fault.
        EXPECT_EQ(message, "setting the playback volume: " + win32_error_text(static_cast<DWORD>(E_NOTIMPL)));
    }
}

// SND_SYNC returns once the last sample has been played: half a second of sound keeps the call at least that long
// (less 50 ms for the clocks). Measured under Wine: 0.86 s with the device's opening, and 12 s on a loaded machine,
// so no upper bound beyond the test's time limit.
TEST(WavPlayerWin32, PlaysAnImageFromMemoryToTheEnd) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(play_wav_image(tone_image(22050))); // half a second
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("half a second of sound played in %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_GE(took.count(), 450) << "returned before the end";
}

TEST(WavPlayerWin32, RefusesWhatIsNotAWavImage) {
    std::vector<std::uint8_t> junk(64, 0x5A);
    EXPECT_THROW(play_wav_image(junk), PlaybackError);
}

} // namespace
} // namespace sayquill::platform
