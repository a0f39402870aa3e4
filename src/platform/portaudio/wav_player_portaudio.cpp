// SPDX-License-Identifier: MIT
// WAV images played through a blocking PortAudio output stream on the default output device.
#include "platform/portaudio_session.h"
#include "platform/wav_player.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <portaudio.h>
#include <string>
#include <string_view>

namespace sayquill::platform {
namespace {

constexpr std::size_t WAV_HEADER_BYTES = 44;

std::uint32_t read_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view tag) {
    for (std::size_t i = 0; i < tag.size(); ++i) {
        if (bytes[at + i] != static_cast<std::uint8_t>(tag[i])) {
            return false;
        }
    }
    return true;
}

void check(PaError error, const char* what) {
    if (error != paNoError) {
        throw PlaybackError(std::string(what) + ": " + portaudio_error_text(error));
    }
}

struct StreamCloser {
    PaStream* stream = nullptr;
    StreamCloser() = default;
    StreamCloser(const StreamCloser&) = delete;
    StreamCloser& operator=(const StreamCloser&) = delete;
    ~StreamCloser() {
        if (stream != nullptr) {
            const std::scoped_lock lock(portaudio_control_mutex());
            Pa_CloseStream(stream);
        }
    }
};

// Beyond the sound's own length: opening the device, its buffers and draining them.
constexpr auto PLAYBACK_SLACK = std::chrono::seconds(5);

/// Hands the samples to the output in whatever pieces it asks for, then completes.
struct Playback {
    Playback(std::span<const std::uint8_t> samples, std::size_t channel_count)
        : pcm(samples), channels(channel_count) {}
    std::span<const std::uint8_t> pcm;
    std::size_t channels;
    std::size_t at = 0; // bytes handed out so far; touched by the audio callback only
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;

    static int callback(const void* /*input*/, void* output, unsigned long frames,
                        const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*status*/, void* self) {
        auto& p = *static_cast<Playback*>(self);
        auto* out = static_cast<std::uint8_t*>(output);
        const std::size_t wanted = frames * 2 * p.channels;
        const std::size_t n = std::min(wanted, p.pcm.size() - p.at);
        std::memcpy(out, p.pcm.data() + p.at, n);
        std::memset(out + n, 0, wanted - n);
        p.at += n;
        return p.at < p.pcm.size() ? paContinue : paComplete;
    }

    // Called once the last buffer has been played (or the stream was aborted).
    static void finished(void* self) {
        auto& p = *static_cast<Playback*>(self);
        {
            const std::scoped_lock lock(p.mutex);
            p.done = true;
        }
        p.done_cv.notify_all();
    }
};

} // namespace

void play_wav_image(std::span<const std::uint8_t> image) {
    if (image.size() < WAV_HEADER_BYTES || !tag_at(image, 0, "RIFF") || !tag_at(image, 8, "WAVE") ||
        !tag_at(image, 12, "fmt ") || !tag_at(image, 36, "data")) {
        throw PlaybackError("not a canonical WAV image");
    }
    const auto format = read_le(image, 20, 2);
    const auto channels = static_cast<int>(read_le(image, 22, 2));
    const auto rate = read_le(image, 24, 4);
    const auto bits = read_le(image, 34, 2);
    const auto data_bytes = read_le(image, 40, 4);
    if (format != 1 || bits != 16 || channels < 1 || rate == 0 || data_bytes > image.size() - WAV_HEADER_BYTES) {
        throw PlaybackError("unsupported WAV image: only whole 16-bit PCM images play");
    }
    const auto frames = data_bytes / (2U * static_cast<unsigned>(channels));

    std::optional<PortAudioSession> session;
    try {
        session.emplace();
    } catch (const PortAudioError& e) {
        throw PlaybackError(e.what());
    }
    Playback playback(image.subspan(WAV_HEADER_BYTES, std::size_t{2} * frames * static_cast<std::size_t>(channels)),
                      static_cast<std::size_t>(channels));
    StreamCloser closer;
    {
        const std::scoped_lock lock(portaudio_control_mutex());
        check(Pa_OpenDefaultStream(&closer.stream, 0, channels, paInt16, static_cast<double>(rate),
                                   paFramesPerBufferUnspecified, &Playback::callback, &playback),
              "opening the output");
    }
    check(Pa_SetStreamFinishedCallback(closer.stream, &Playback::finished), "watching the output");
    check(Pa_StartStream(closer.stream), "starting the output");
    // A blocking write was cut off on ALSA: a sound shorter than the device's start threshold never started,
    // and stopping dropped what was queued. A callback stream that completes plays to the end.
    std::unique_lock lock(playback.mutex);
    const auto budget = std::chrono::duration<double>(static_cast<double>(frames) / rate) + PLAYBACK_SLACK;
    if (!playback.done_cv.wait_for(lock, budget, [&] { return playback.done; })) {
        lock.unlock();
        Pa_AbortStream(closer.stream);
        throw PlaybackError("the output did not finish playing");
    }
}

} // namespace sayquill::platform
