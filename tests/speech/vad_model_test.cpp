// SPDX-License-Identifier: MIT
// The voice-activity model the program ships (Silero VAD v5 converted by tools/convert_silero_vad.py), run by
// whisper.cpp's own VAD on real speech: a recorded English speaker and espeak-ng's Russian.
#include "speech/backends.h"

#include <algorithm>
#include <cmath>
#include <common-whisper.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <unistd.h>
#include <vector>
#include <whisper.h>

namespace {

constexpr int RATE = 16000;
constexpr int WINDOW = 512; // samples per probability

void quiet(ggml_log_level, const char*, void*) {}

std::vector<float> read_audio(const std::string& path) {
    std::vector<float> mono;
    std::vector<std::vector<float>> stereo;
    if (!read_audio_data(path, mono, stereo, false)) {
        ADD_FAILURE() << "cannot read " << path;
    }
    return mono;
}

// Russian speech from espeak-ng, three phrases with pauses between them.
std::vector<float> russian_speech() {
    const auto path =
        std::filesystem::temp_directory_path() / ("sayquill-vad-ru-" + std::to_string(::getpid()) + ".wav");
    const std::string cmd = "espeak-ng -v ru -s 150 -g 20 -w '" + path.string() +
                            "' 'Доброе утро. [[_:_:_:_:_:]] Сегодня хорошая погода. [[_:_:_:_:_:]] Пойдём гулять.'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto samples = read_audio(path.string());
    std::filesystem::remove(path);
    return samples;
}

class Vad {
  public:
    Vad() {
        whisper_log_set(quiet, nullptr);
        (void)sayquill::backends::load();
        auto cp = whisper_vad_default_context_params();
        cp.use_gpu = false;
        cp.n_threads = 1;
        ctx_ = whisper_vad_init_from_file_with_params(SAYQUILL_VAD_MODEL, cp);
    }
    ~Vad() { whisper_vad_free(ctx_); }
    Vad(const Vad&) = delete;
    Vad& operator=(const Vad&) = delete;
    [[nodiscard]] bool loaded() const { return ctx_ != nullptr; }

    std::vector<float> probs(const std::vector<float>& samples) {
        if (!whisper_vad_detect_speech(ctx_, samples.data(), static_cast<int>(samples.size()))) {
            ADD_FAILURE() << "detection failed";
            return {};
        }
        const float* p = whisper_vad_probs(ctx_);
        return {p, p + whisper_vad_n_probs(ctx_)};
    }

    // Segments in seconds, for the probabilities of the last detection.
    std::vector<std::pair<double, double>> segments(const whisper_vad_params& params) {
        whisper_vad_segments* s = whisper_vad_segments_from_probs(ctx_, params);
        std::vector<std::pair<double, double>> out;
        const int n = whisper_vad_segments_n_segments(s);
        out.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            out.emplace_back(whisper_vad_segments_get_segment_t0(s, i) / 100.0,
                             whisper_vad_segments_get_segment_t1(s, i) / 100.0);
        }
        whisper_vad_free_segments(s);
        return out;
    }

  private:
    whisper_vad_context* ctx_ = nullptr;
};

// Root-mean-square level of each probability window, in dB below the loudest window.
std::vector<double> envelope_db(const std::vector<float>& samples) {
    std::vector<double> db;
    for (std::size_t i = 0; i + WINDOW <= samples.size(); i += WINDOW) {
        double e = 0;
        for (std::size_t j = i; j < i + WINDOW; ++j) {
            e += static_cast<double>(samples[j]) * samples[j];
        }
        db.push_back(10.0 * std::log10(e / WINDOW + 1e-12));
    }
    const double top = *std::max_element(db.begin(), db.end());
    for (auto& d : db) {
        d -= top;
    }
    return db;
}

double seconds(std::size_t window) {
    return static_cast<double>(window * WINDOW) / RATE;
}

struct SpeechStats {
    double loud_mean = 0;   // mean probability over windows within 20 dB of the loudest
    double loud_share = 0;  // share of those windows above 0.5
    double quiet_share = 0; // share of windows 50 dB or more below the loudest that are above 0.5
};

SpeechStats stats(const std::vector<float>& probs, const std::vector<double>& db) {
    SpeechStats s;
    int loud = 0, loud_hit = 0, quiet = 0, quiet_hit = 0;
    for (std::size_t i = 0; i < std::min(probs.size(), db.size()); ++i) {
        if (db[i] > -20.0) {
            ++loud;
            s.loud_mean += probs[i];
            loud_hit += probs[i] > 0.5f;
        } else if (db[i] < -50.0) {
            ++quiet;
            quiet_hit += probs[i] > 0.5f;
        }
    }
    s.loud_mean /= std::max(loud, 1);
    s.loud_share = static_cast<double>(loud_hit) / std::max(loud, 1);
    s.quiet_share = static_cast<double>(quiet_hit) / std::max(quiet, 1);
    return s;
}

TEST(VadModel, NearZeroOnSilenceAndOnASteadyTone) {
    Vad vad;
    ASSERT_TRUE(vad.loaded()) << SAYQUILL_VAD_MODEL;
    std::vector<float> tone(std::size_t{3} * RATE);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / RATE));
    }
    for (const auto& [name, samples] :
         {std::pair{"silence", std::vector<float>(std::size_t{3} * RATE, 0.0f)}, std::pair{"tone", tone}}) {
        const auto p = vad.probs(samples);
        ASSERT_EQ(p.size(), (samples.size() + WINDOW - 1) / WINDOW);
        const float top = *std::max_element(p.begin(), p.end());
        double mean = 0;
        for (float x : p) {
            mean += x;
        }
        mean /= static_cast<double>(p.size());
        std::printf("%s: highest probability %.4f (window %td), mean %.4f\n", name, static_cast<double>(top),
                    std::max_element(p.begin(), p.end()) - p.begin(), mean);
        // Silero's own onset: the first window after the start of a sound rises a little, then it settles.
        EXPECT_LT(top, 0.2f) << name;
        EXPECT_LT(mean, 0.05) << name;
        EXPECT_TRUE(vad.segments(whisper_vad_default_params()).empty()) << name;
    }
}

TEST(VadModel, HighInsideWordsOfRealSpeech) {
    Vad vad;
    ASSERT_TRUE(vad.loaded());
    for (const auto& [name, samples] :
         {std::pair{"jfk", read_audio(SAYQUILL_JFK_WAV)}, std::pair{"russian", russian_speech()}}) {
        ASSERT_GT(samples.size(), static_cast<std::size_t>(2 * RATE)) << name;
        const auto s = stats(vad.probs(samples), envelope_db(samples));
        std::printf("%s: loud windows mean %.3f, above 0.5: %.3f; quiet windows above 0.5: %.3f\n", name, s.loud_mean,
                    s.loud_share, s.quiet_share);
        EXPECT_GT(s.loud_mean, 0.8) << name;
        EXPECT_GT(s.loud_share, 0.9) << name;
        EXPECT_LT(s.quiet_share, 0.1) << name;
    }
}

// The segments whisper.cpp cuts from the probabilities cover every word, and the pauses between phrases fall
// outside them. Short silences and padding here, so that pauses of a few tenths of a second stay gaps.
TEST(VadModel, SegmentsCoverTheWordsAndLeaveThePausesOut) {
    Vad vad;
    ASSERT_TRUE(vad.loaded());
    whisper_vad_params params = whisper_vad_default_params();
    params.min_speech_duration_ms = 0;
    params.min_silence_duration_ms = 100;
    params.speech_pad_ms = 100;
    for (const auto& [name, samples] :
         {std::pair{"jfk", read_audio(SAYQUILL_JFK_WAV)}, std::pair{"russian", russian_speech()}}) {
        vad.probs(samples);
        const auto segments = vad.segments(params);
        const auto db = envelope_db(samples);
        std::printf("%s segments:", name);
        for (const auto& [t0, t1] : segments) {
            std::printf(" %.2f-%.2f", t0, t1);
        }
        std::printf("\n");
        auto inside = [&](double t) {
            return std::any_of(segments.begin(), segments.end(),
                               [&](const auto& seg) { return t >= seg.first && t <= seg.second; });
        };
        // Words: windows within 15 dB of the loudest (the recording's floor lies 30 dB or more below it).
        for (std::size_t i = 0; i < db.size(); ++i) {
            if (db[i] > -15.0) {
                EXPECT_TRUE(inside(seconds(i) + 0.016))
                    << name << ": a word at " << seconds(i) << " s lies outside every segment";
            }
        }
        // Pauses: runs of 0.3 s or more, 25 dB or more below the loudest, between words. Each holds a gap.
        int pauses = 0;
        std::size_t i = 0;
        while (i < db.size()) {
            if (db[i] >= -25.0) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < db.size() && db[j] < -25.0) {
                ++j;
            }
            if (i > 0 && j < db.size() && seconds(j - i) >= 0.3) {
                ++pauses;
                const double mid = (seconds(i) + seconds(j)) / 2.0;
                std::printf("%s: pause %.2f-%.2f s\n", name, seconds(i), seconds(j));
                EXPECT_FALSE(inside(mid)) << name << ": the pause around " << mid << " s lies inside a segment";
            }
            i = j;
        }
        EXPECT_GE(pauses, 2) << name << ": the recording should hold pauses between phrases";
    }
}

} // namespace
