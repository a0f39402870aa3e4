// SPDX-License-Identifier: MIT
// Seeds for the channel and audio-file fuzzers: real frames of every message both ends send, and a short WAV file
// (the test turns it into FLAC, OGG and MP3 with sox).
#include "speech/channel.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

using sayquill::channel::Message;

void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A role byte (1: the recognition process receives, 0: the application), then length-prefixed frames.
std::string frames(char role, const std::vector<Message>& messages) {
    std::string out(1, role);
    for (const auto& m : messages) {
        const QByteArray body = sayquill::channel::encode(m);
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        }
        out.append(body.constData(), static_cast<std::size_t>(body.size()));
    }
    return out;
}

void put(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_speech_corpus CHANNEL_DIR AUDIO_DIR\n");
        return 2;
    }
    const std::filesystem::path channel_dir = argv[1], audio_dir = argv[2];
    std::filesystem::create_directories(channel_dir);
    std::filesystem::create_directories(audio_dir);
    const std::vector<float> samples(320, 0.25f);
    write(channel_dir / "requests",
          frames(1, {Message{"transcribe", 1, {samples, QStringLiteral("ru"), 1.0, QStringList{}}},
                     Message{"transcribe",
                             2,
                             {samples, QStringLiteral("auto"), 2.5,
                              QStringList{QStringLiteral("Sayquill"), QStringLiteral("Привет")}}},
                     Message{"dance", 3, {std::monostate{}}}, Message{"stop", 4, {std::monostate{}}}}));
    write(channel_dir / "replies",
          frames(0, {Message{"ready", 0, {QStringLiteral("CPU"), QStringLiteral("haswell (AVX2)")}},
                     Message{"text", 1, {QStringLiteral("распознанный текст")}},
                     Message{"failed", 2, {QStringLiteral("WhisperError: boom")}}}));

    // One second of a 440 Hz tone, 16-bit PCM at 22.05 kHz, stereo.
    std::string wav;
    const int rate = 22050, channels = 2, n = rate / 4;
    const auto data = static_cast<std::uint32_t>(n * channels * 2);
    wav += "RIFF";
    put(wav, 36 + data, 4);
    wav += "WAVEfmt ";
    put(wav, 16, 4);
    put(wav, 1, 2);
    put(wav, channels, 2);
    put(wav, rate, 4);
    put(wav, rate * channels * 2, 4);
    put(wav, channels * 2, 2);
    put(wav, 16, 2);
    wav += "data";
    put(wav, data, 4);
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * i / rate));
        for (int c = 0; c < channels; ++c) {
            put(wav, static_cast<std::uint16_t>(v), 2);
        }
    }
    write(audio_dir / "tone.wav", wav);
    return 0;
}
