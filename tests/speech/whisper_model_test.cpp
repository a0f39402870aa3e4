// SPDX-License-Identifier: MIT
// The Whisper front end with the shipped voice-activity model on espeak-ng speech. The tiny generated Whisper
// model says " hello" for whatever audio reaches its decoder, so text means "the filter let speech through";
// what the words are is not what these tests look at.
#include "speech/backends.h"
#include "speech/whisper_model.h"
#include "support/speech_sample.h"

#include <algorithm>
#include <cmath>
#include <common-whisper.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>
#include <whisper.h>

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

std::vector<float> read_wav(const std::string& path) {
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    EXPECT_TRUE(read_audio_data(path, mono, stereo, false)) << path;
    return mono;
}

// The recordings the filter and the decoder are compared on: English read speech, a minute of sentences with
// pauses (too short for the filter to cut), speech between silences long enough to cut (the stretches joined
// with their overlap and silence, times mapped across the cuts), and no speech at all.
std::vector<std::pair<const char*, std::vector<float>>> recordings() {
    const auto jfk = read_wav(SAYQUILL_JFK_WAV);
    const auto& minute = test::dictation(60.0, true).samples;
    const std::vector<float> sentences(
        minute.begin(), minute.begin() + std::min<std::ptrdiff_t>(std::ptrdiff_t{12} * RATE, std::ssize(minute)));
    return {{"jfk", jfk},
            {"a minute with pauses", minute},
            {"speech between long silences", join({silence(1.0), jfk, silence(3.0), sentences, silence(2.5), jfk})},
            {"silence", silence(5.0)}};
}

// The front end runs the filter on a context of its own; whisper.cpp's own run of it is what it must match: the
// same segments, their texts and their times in the recording (the timestamped model's segments follow the
// length of the audio decoded, their times the map back to the recording).
TEST(FrontEnd, OwnFilterGivesWhatWhisperCppsFilterGives) {
    for (const char* file : {SAYQUILL_TINY_MODEL, SAYQUILL_TIMESTAMPS_MODEL}) {
        const auto own = WhisperModel::load(file, SAYQUILL_VAD_MODEL, false);
        const auto library = WhisperModel::load(file, SAYQUILL_VAD_MODEL, false);
        library->set_library_filter(true);
        for (const auto& [name, samples] : recordings()) {
            SCOPED_TRACE(std::string(name) + ", " + file);
            ASSERT_FALSE(samples.empty());
            // Twice: the filter's state from the first run must not leak into the second.
            for (int run = 0; run < 2; ++run) {
                const auto expected = library->transcribe_segments(samples, "ru", true, std::nullopt);
                const auto got = own->transcribe_segments(samples, "ru", true, std::nullopt);
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    EXPECT_EQ(got[i].text, expected[i].text) << "segment " << i;
                    EXPECT_EQ(got[i].t0_ms, expected[i].t0_ms) << "segment " << i;
                    EXPECT_EQ(got[i].t1_ms, expected[i].t1_ms) << "segment " << i;
                }
                if (std::string(name) == "silence") {
                    EXPECT_TRUE(got.empty());
                } else {
                    EXPECT_FALSE(got.empty());
                }
            }
        }
    }
}

// One thread or four: the filter's probabilities, and so its stretches of speech, are the same.
TEST(FrontEnd, FilterFindsTheSameSpeechOnOneThreadAsOnFour) {
    (void)backends::load();
    auto spans = [](const whisper_vad_context_params& cp, const std::vector<float>& samples) {
        whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(SAYQUILL_VAD_MODEL, cp);
        EXPECT_NE(ctx, nullptr);
        whisper_vad_segments* s =
            whisper_vad_segments_from_samples(ctx, filter_settings(), samples.data(), static_cast<int>(samples.size()));
        EXPECT_NE(s, nullptr);
        std::vector<std::pair<float, float>> out;
        for (int i = 0; s != nullptr && i < whisper_vad_segments_n_segments(s); ++i) {
            out.emplace_back(whisper_vad_segments_get_segment_t0(s, i), whisper_vad_segments_get_segment_t1(s, i));
        }
        whisper_vad_free_segments(s);
        whisper_vad_free(ctx);
        return out;
    };
    for (const auto& [name, samples] : recordings()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(spans(filter_context_settings(), samples), spans(whisper_vad_default_context_params(), samples));
    }
}

// What whisper.cpp says of its own filtering (its log: the stretches it kept, their place in the audio it decodes,
// and that audio's length) against the speech-only audio built here from a one-thread context's stretches.
TEST(SpeechOnly, MatchesWhatWhisperCppReportsOfItsOwnFiltering) {
    const auto library = WhisperModel::load(SAYQUILL_TINY_MODEL, SAYQUILL_VAD_MODEL, false);
    library->set_library_filter(true);
    static std::string log;
    whisper_log_set([](ggml_log_level, const char* text, void*) { log += text; }, nullptr);
    whisper_vad_context* ctx = whisper_vad_init_from_file_with_params(SAYQUILL_VAD_MODEL, filter_context_settings());
    ASSERT_NE(ctx, nullptr);
    for (const auto& [name, samples] : recordings()) {
        SCOPED_TRACE(name);
        log.clear();
        (void)library->transcribe(samples, "ru", true, std::nullopt);
        whisper_vad_segments* found =
            whisper_vad_segments_from_samples(ctx, filter_settings(), samples.data(), static_cast<int>(samples.size()));
        ASSERT_NE(found, nullptr);
        const int n = whisper_vad_segments_n_segments(found);
        std::vector<SpeechSpan> spans;
        spans.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            spans.push_back({static_cast<std::int64_t>(whisper_vad_segments_get_segment_t0(found, i)),
                             static_cast<std::int64_t>(whisper_vad_segments_get_segment_t1(found, i))});
        }
        whisper_vad_free_segments(found);
        const SpeechOnly ours = speech_only(samples, spans, filter_settings().samples_overlap);

        std::size_t kept_segments = 0;
        long long reduced_to = 0;
        std::size_t at = 0;
        while ((at = log.find("vad_segment_info:", at)) != std::string::npos) {
            double orig_start = 0, orig_end = 0, vad_start = 0, vad_end = 0;
            ASSERT_EQ(std::sscanf(log.c_str() + at,
                                  "vad_segment_info: orig_start: %lf, orig_end: %lf, vad_start: %lf, vad_end: %lf",
                                  &orig_start, &orig_end, &vad_start, &vad_end),
                      4);
            const auto cs = [](double seconds) { return std::llround(seconds * 100.0); };
            ASSERT_LT(kept_segments, spans.size());
            EXPECT_EQ(cs(orig_start), spans[kept_segments].start_cs);
            EXPECT_EQ(cs(orig_end), spans[kept_segments].end_cs);
            EXPECT_EQ(original_time(cs(vad_start), ours.times), cs(orig_start));
            EXPECT_EQ(original_time(cs(vad_end), ours.times), cs(orig_end));
            ++kept_segments;
            ++at;
        }
        EXPECT_EQ(kept_segments, spans.size());
        if (const auto r = log.find("Reduced audio from "); r != std::string::npos) {
            long long from = 0;
            ASSERT_EQ(std::sscanf(log.c_str() + r, "Reduced audio from %lld to %lld", &from, &reduced_to), 2);
            EXPECT_EQ(from, static_cast<long long>(samples.size()));
        }
        EXPECT_EQ(static_cast<long long>(ours.samples.size()), reduced_to);
    }
    whisper_vad_free(ctx);
    whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
}

// The audio whisper.cpp builds from the filter's stretches, worked out by hand from its arithmetic: every kept
// sample is the recording's (here each sample holds its own index), the recording's last sample is never kept,
// all but the last stretch run on by the overlap (0.1 s, 1600 samples) and are followed by 0.1 s of silence.
TEST(SpeechOnly, KeepsTheStretchesAsWhisperCppDoes) {
    std::vector<float> recording(32000);
    for (std::size_t i = 0; i < recording.size(); ++i) {
        recording[i] = static_cast<float>(i);
    }
    struct Piece {
        int from; // a sample of the recording; -1: silence
        int count;
    };
    struct Case {
        const char* name;
        std::vector<SpeechSpan> spans;
        std::vector<Piece> pieces;
        std::vector<TimePoint> times;
    };
    const std::vector<Case> cases{
        {"no speech", {}, {}, {}},
        {"one stretch at the very start", {{0, 100}}, {{0, 16000}}, {{0, 0}, {100, 100}}},
        {"one stretch to the very end, less the last sample", {{100, 200}}, {{16000, 15999}}, {{0, 100}, {100, 200}}},
        {"the whole recording", {{0, 200}}, {{0, 31999}}, {{0, 0}, {200, 200}}},
        {"two stretches apart",
         {{10, 50}, {150, 190}},
         {{1600, 6400 + 1600}, {-1, 1600}, {24000, 6400}},
         {{0, 10}, {40, 50}, {50, 50}, {60, 150}, {100, 190}}},
        {"the overlap running into the next stretch",
         {{0, 100}, {105, 200}},
         {{0, 17600}, {-1, 1600}, {16800, 15199}},
         {{0, 0}, {100, 100}, {110, 100}, {120, 105}, {215, 200}}},
        {"the overlap cut at the recording's end",
         {{50, 195}, {199, 200}},
         {{8000, 23999}, {-1, 1600}, {31840, 159}},
         {{0, 50}, {145, 195}, {150, 195}, {160, 199}, {161, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SpeechOnly got = speech_only(recording, c.spans, 0.1f);
        std::vector<float> expected;
        for (const auto& p : c.pieces) {
            for (int i = 0; i < p.count; ++i) {
                expected.push_back(p.from < 0 ? 0.0f : static_cast<float>(p.from + i));
            }
        }
        EXPECT_EQ(got.samples, expected);
        ASSERT_EQ(got.times.size(), c.times.size());
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            EXPECT_EQ(got.times[i].kept_cs, c.times[i].kept_cs) << "point " << i;
            EXPECT_EQ(got.times[i].original_cs, c.times[i].original_cs) << "point " << i;
        }
    }
}

TEST(SpeechOnly, MapsTimesBackToTheRecording) {
    const std::vector<TimePoint> times{{0, 10}, {40, 50}, {50, 50}, {60, 150}, {100, 190}};
    const std::vector<std::pair<std::int64_t, std::int64_t>> cases{
        {-5, 10},               // before the first point
        {0, 10},                // on a point
        {20, 30},               // inside a stretch
        {45, 50},               // the overlap, mapped onto the stretch's end
        {55, 100},              // the silence between stretches spans the pause
        {100, 190}, {250, 190}, // the last point and after it
    };
    for (const auto& [kept, original] : cases) {
        EXPECT_EQ(original_time(kept, times), original) << kept;
    }
    EXPECT_EQ(original_time(123, {}), 123) << "no map";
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
