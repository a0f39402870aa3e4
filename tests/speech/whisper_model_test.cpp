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
#include <utility>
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
    // Braces would make a list of two elements, not a vector of that many zeros.
    // NOLINTNEXTLINE(modernize-return-braced-init-list)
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

// More than 30 s of speech, decoded in whisper.cpp's 30 s windows. With timestamps a window ends at its last
// complete segment and the next one starts there; with fixed windows every segment would span 30 s and a word
// on the edge would be cut. The timestamped fixture closes each window's segment at 10.00 s with the pair
// <|10.00|><|10.02|>, so the windows advance by 10.02 s: each segment starts one timestamp step (20 ms) after
// the last one ended.
TEST(FrontEnd, EachWindowStartsWhereTheLastSegmentEnded) {
    const auto m = WhisperModel::load(SAYQUILL_TIMESTAMPS_MODEL, SAYQUILL_VAD_MODEL, false);
    const auto phrase = speak("Сегодня мы обсуждаем план работы на следующую неделю, и каждый говорит по очереди.");
    std::vector<float> speech;
    while (speech.size() < std::size_t{45} * RATE) {
        speech.insert(speech.end(), phrase.begin(), phrase.end());
    }
    const auto segments = m->transcribe_segments(speech, "ru", true, std::nullopt);
    for (const auto& s : segments) {
        std::printf("%lld-%lld ms:%s\n", static_cast<long long>(s.t0_ms), static_cast<long long>(s.t1_ms),
                    s.text.c_str());
    }
    ASSERT_GE(segments.size(), 4u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].text, " hello") << "segment " << i;
        if (i + 1 < segments.size()) {
            EXPECT_NEAR(static_cast<double>(segments[i].t1_ms - segments[i].t0_ms), 10000.0, 40.0) << "segment " << i;
        }
        if (i > 0) {
            EXPECT_NEAR(static_cast<double>(segments[i].t0_ms - segments[i - 1].t1_ms), 20.0, 20.0) << "segment " << i;
        }
    }
    EXPECT_GT(segments.back().t1_ms, 40000);
}

TEST(FrontEnd, CudaIsUnavailableWithoutACudaBackend) {
    EXPECT_FALSE(cuda_available()) << "no CUDA backend is built here";
}

// The recognition process inherits the setting from the process that starts it; a user's own value of either
// variable stays.
TEST(FrontEnd, ProcessesStartedLaterSpinBrieflyUnlessTheUserSaidOtherwise) {
    struct Case {
        const char* name;
        const char* policy;     // OMP_WAIT_POLICY before, nullptr: unset
        const char* spin_count; // GOMP_SPINCOUNT before
        const char* check;      // what a process started afterwards sees
    };
    const std::vector<Case> cases{
        {"nothing set", nullptr, nullptr, R"(test -z "${OMP_WAIT_POLICY+x}" && test "$GOMP_SPINCOUNT" = 10000)"},
        {"a wait policy", "ACTIVE", nullptr, R"(test "$OMP_WAIT_POLICY" = ACTIVE && test -z "${GOMP_SPINCOUNT+x}")"},
        {"a spin count", nullptr, "5", R"(test -z "${OMP_WAIT_POLICY+x}" && test "$GOMP_SPINCOUNT" = 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : {std::pair{"OMP_WAIT_POLICY", c.policy}, {"GOMP_SPINCOUNT", c.spin_count}}) {
            if (value != nullptr) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
        prefer_passive_waits();
        EXPECT_EQ(std::system(c.check), 0);
    }
    ::unsetenv("OMP_WAIT_POLICY");
    ::unsetenv("GOMP_SPINCOUNT");
}

} // namespace
} // namespace sayquill::whisper
