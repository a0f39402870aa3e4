// SPDX-License-Identifier: MIT
// The Whisper front end with the shipped voice-activity model on espeak-ng speech. The tiny generated Whisper
// model says " hello" for whatever audio reaches its decoder, so text means "the filter let speech through";
// what the words are is not what these tests look at.
#include "speech/whisper_model.h"

#include <algorithm>
#include <common-whisper.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sayquill::whisper {
namespace {

constexpr int RATE = 16000;

// espeak-ng's Russian as 16 kHz mono.
std::vector<float> speak(const std::string& words, int words_per_minute = 150) {
    const auto path =
        std::filesystem::temp_directory_path() / ("sayquill-front-end-" + std::to_string(::getpid()) + ".wav");
    const std::string cmd =
        "espeak-ng -v ru -s " + std::to_string(words_per_minute) + " -w '" + path.string() + "' '" + words + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    EXPECT_TRUE(read_audio_data(path.string(), mono, stereo, false));
    std::filesystem::remove(path);
    return mono;
}

// Leading and trailing quiet (below 1 % of full scale) cut off, so that a duration is the word's own.
std::vector<float> trimmed(std::vector<float> v) {
    auto loud = [](float x) { return x > 0.01f || x < -0.01f; };
    const auto first = std::find_if(v.begin(), v.end(), loud);
    const auto last = std::find_if(v.rbegin(), v.rend(), loud).base();
    return first < last ? std::vector<float>(first, last) : std::vector<float>{};
}

std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * RATE), 0.0f);
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::unique_ptr<WhisperModel> model() {
    return WhisperModel::load(SAYQUILL_TINY_MODEL, SAYQUILL_VAD_MODEL, false);
}

// "да" at espeak-ng's ordinary rate lasts under 0.2 s: whisper.cpp's own filter defaults (250 ms minimum speech)
// drop it.
TEST(FrontEnd, AShortWordBetweenSilencesGivesTextAndSilenceGivesNone) {
    const auto m = model();
    const auto word = trimmed(speak("да", 150));
    const double seconds = static_cast<double>(word.size()) / RATE;
    std::printf("\"да\": %.2f s\n", seconds);
    ASSERT_GT(seconds, 0.1);
    ASSERT_LT(seconds, 0.5);
    const auto segments = m->transcribe_segments(join({silence(2.0), word, silence(2.0)}), "ru", true, std::nullopt);
    ASSERT_FALSE(segments.empty()) << "the filter dropped a one-syllable word";
    EXPECT_FALSE(segments.front().text.empty());
    EXPECT_TRUE(m->transcribe(silence(5.0), "ru", true, std::nullopt).empty());
}

// More than 30 s of speech, decoded with timestamps in whisper.cpp's 30 s windows: every window is decoded and
// its segments follow the last one's end in order. (The tiny model never closes a segment with a timestamp, so
// whisper.cpp moves it on by whole windows; where a window starts after a real model's last segment needs that
// model.)
TEST(FrontEnd, SpeechPastThirtySecondsIsDecodedInOrder) {
    const auto m = model();
    const auto phrase = speak("Сегодня мы обсуждаем план работы на следующую неделю, и каждый говорит по очереди.");
    std::vector<float> speech;
    while (speech.size() < static_cast<std::size_t>(45 * RATE)) {
        speech.insert(speech.end(), phrase.begin(), phrase.end());
    }
    const auto segments = m->transcribe_segments(speech, "ru", true, std::nullopt);
    ASSERT_GE(segments.size(), 2u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_FALSE(segments[i].text.empty()) << "segment " << i;
        EXPECT_LT(segments[i].t0_ms, segments[i].t1_ms) << "segment " << i;
        if (i > 0) {
            EXPECT_GE(segments[i].t0_ms, segments[i - 1].t1_ms) << "segment " << i;
        }
    }
    EXPECT_GT(segments.back().t1_ms, 30000);
}

} // namespace
} // namespace sayquill::whisper
