// SPDX-License-Identifier: MIT
// Cue synthesis and playback, and the one saved volume of the ducking.
#include "audio/sound.h"

#include "platform/crash.h"
#include "platform/volume.h"
#include "platform/wav_player.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

namespace sayquill::sound {
namespace {

constexpr int TONE_RATE_HZ = 44100;
constexpr std::size_t WAV_HEADER_BYTES = 44;

struct Ducking {
    std::mutex lock;
    std::optional<float> saved_volume;
};

// Never destroyed: the exit and crash restores read it after static destruction may have begun.
Ducking& ducking() {
    static auto* state = new Ducking;
    return *state;
}

std::unique_ptr<platform::MasterVolume> _endpoint() {
    return platform::default_playback_volume();
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFFU));
    }
}

// A four-letter chunk tag of the WAV image.
void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
    out.insert(out.end(), tag.begin(), tag.end());
}

// The user's music must not stay lowered because the program ended with a recording running.
void restore_on_the_way_out() noexcept {
    Ducking& d = ducking();
    // A crash may strike while the lock is held; then the volume stays as it is rather than the end hanging.
    const std::unique_lock lock(d.lock, std::try_to_lock);
    if (!lock.owns_lock() || !d.saved_volume) {
        return;
    }
    try {
        _endpoint()->set_scalar(*d.saved_volume);
    } catch (...) {
        // No log callback lives this late; stderr is what is left.
        std::fprintf(stderr, "restoring volume failed: %s\n", platform::current_exception_kind().c_str());
    }
    d.saved_volume.reset();
}

void restore_on_every_way_out() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit([] { restore_on_the_way_out(); });
        platform::add_fatal_cleanup(&restore_on_the_way_out);
    });
}

QString kind_of_current_exception() {
    return QString::fromStdString(platform::current_exception_kind());
}

} // namespace

std::vector<std::uint8_t> _tone(double frequency, double seconds) {
    const double rate = TONE_RATE_HZ;
    const int count = static_cast<int>(rate * seconds);
    const int attack = static_cast<int>(rate * 0.006);
    std::vector<std::uint8_t> image;
    const auto count_samples = static_cast<std::size_t>(std::max(count, 0));
    const auto data_bytes = static_cast<std::uint32_t>(2 * count_samples);
    image.reserve(WAV_HEADER_BYTES + data_bytes);
    put_tag(image, "RIFF");
    put_le(image, 36 + data_bytes, 4);
    put_tag(image, "WAVE");
    put_tag(image, "fmt ");
    put_le(image, 16, 4);                                       // size of the fmt chunk
    put_le(image, 1, 2);                                        // PCM
    put_le(image, 1, 2);                                        // mono
    put_le(image, TONE_RATE_HZ, 4);                             // samples per second
    put_le(image, 2U * static_cast<unsigned>(TONE_RATE_HZ), 4); // bytes per second
    put_le(image, 2, 2);                                        // block align
    put_le(image, 16, 2);                                       // bits per sample
    put_tag(image, "data");
    put_le(image, data_bytes, 4);
    // The order of the operations is that of the reference values: a different order changes the last bit.
    for (int i = 0; i < count; ++i) {
        const double position = static_cast<double>(i) / count;
        const double envelope = std::min(1.0, static_cast<double>(i) / attack) * std::exp(-4.5 * position);
        const double value = std::sin(2 * std::numbers::pi * frequency * i / rate) +
                             0.3 * std::exp(-3.0 * position) * std::sin(4 * std::numbers::pi * frequency * i / rate);
        const double sample = 32767 * VOLUME * envelope * value / 1.3;
        const auto pcm = static_cast<std::int16_t>(static_cast<int>(sample));
        put_le(image, static_cast<std::uint16_t>(pcm), 2);
    }
    return image;
}

std::span<const std::uint8_t> cue_image(std::string_view kind) {
    // Kept to the end of the process: a cue's thread may still be playing while the process exits.
    static const auto* images = [] {
        auto* made = new std::array<std::vector<std::uint8_t>, CUES.size()>;
        for (std::size_t i = 0; i < CUES.size(); ++i) {
            (*made)[i] = _tone(CUES[i].frequency_hz, CUES[i].seconds);
        }
        return made;
    }();
    for (std::size_t i = 0; i < CUES.size(); ++i) {
        if (CUES[i].name == kind) {
            return (*images)[i];
        }
    }
    return {};
}

void duck(double to, const LogFn& log) {
    restore_on_every_way_out();
    std::optional<QString> failure;
    {
        Ducking& d = ducking();
        const std::scoped_lock lock(d.lock);
        if (d.saved_volume) {
            return;
        }
        try {
            const auto endpoint = _endpoint();
            d.saved_volume = endpoint->scalar();
            endpoint->set_scalar(static_cast<float>(static_cast<double>(*d.saved_volume) * to));
        } catch (...) {
            d.saved_volume.reset();
            failure = kind_of_current_exception();
        }
    }
    if (failure && log) {
        log(QStringLiteral("ducking unavailable: %1").arg(*failure));
    }
}

void unduck(const LogFn& log) {
    std::optional<QString> failure;
    {
        Ducking& d = ducking();
        const std::scoped_lock lock(d.lock);
        if (!d.saved_volume) {
            return;
        }
        try {
            _endpoint()->set_scalar(*d.saved_volume);
        } catch (...) {
            failure = kind_of_current_exception();
        }
        d.saved_volume.reset();
    }
    if (failure && log) {
        log(QStringLiteral("restoring volume failed: %1").arg(*failure));
    }
}

void beep(std::string_view kind) {
    const std::span<const std::uint8_t> image = cue_image(kind);
    if (image.empty()) {
        return;
    }
    platform::guarded_thread([image] { _play(image); }).detach();
}

void _play(std::span<const std::uint8_t> image) noexcept {
    try {
        platform::play_wav_image(image);
    } catch (...) { // a cue that cannot play is not worth a word to anyone
    }
}

namespace {
// The images are made at start-up, so that a press makes no synthesis.
[[maybe_unused]] const bool CUES_READY = !cue_image(CUES[0].name).empty();
} // namespace

} // namespace sayquill::sound
