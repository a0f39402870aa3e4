// SPDX-License-Identifier: MIT
#include "support/speech_sample.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace sayquill::test {
namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// espeak-ng's own WAV (22.05 kHz), made once; removed when the process ends.
const std::filesystem::path& source() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() / ("sayquill-speech-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(
                std::filesystem::temp_directory_path() / ("sayquill-speech-" + std::to_string(::getpid())), ec);
        });
        auto wav = dir / "espeak.wav";
        const std::string make =
            "espeak-ng -v ru -w " + quoted(wav.string()) + " 'Проверка, раз, два, три.' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            std::filesystem::remove(wav);
        }
        return wav;
    }();
    return path;
}

} // namespace

bool write_speech(const std::string& path, const std::vector<std::string>& sox_options) {
    if (!std::filesystem::exists(source())) {
        return false;
    }
    std::string cmd = "sox " + quoted(source().string());
    for (const auto& o : sox_options) {
        cmd += " " + quoted(o);
    }
    cmd += " " + quoted(path);
    return std::system(cmd.c_str()) == 0;
}

const std::vector<float>& speech_samples() {
    static const std::vector<float> samples = [] {
        const auto raw = source().parent_path() / "speech.f32";
        return write_speech(raw.string(), {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1"})
                   ? read_raw_floats(raw.string())
                   : std::vector<float>{};
    }();
    return samples;
}

} // namespace sayquill::test
