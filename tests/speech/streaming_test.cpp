// SPDX-License-Identifier: MIT
// Parts of a long recording recognised while it goes on: where the cuts fall, and a minute of real speech (espeak-ng
// sentences between pauses) through the shipped voice-activity model.
#include "speech/streaming.h"
#include "support/speech_sample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <whisper.h>

namespace sayquill::streaming {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t S = RATE; // one second of samples

struct CutCase {
    const char* name;
    std::vector<Stretch> speech;
    std::size_t n;
    std::optional<std::size_t> cut;
};
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class FindCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FindCut, EndsAPartInTheMiddleOfTheFirstPauseAfterEnoughSpeech) {
    EXPECT_EQ(find_cut(GetParam().speech, GetParam().n), GetParam().cut);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FindCut,
    ::testing::Values(
        CutCase{"no speech", {}, 60 * S, std::nullopt},
        CutCase{"a long pause after too little speech", {{0, 19 * S}, {25 * S, 30 * S}}, 30 * S, std::nullopt},
        CutCase{"a pause just under a second", {{0, 21 * S}, {21 * S + S * 9 / 10, 30 * S}}, 30 * S, std::nullopt},
        CutCase{"a pause between stretches", {{0, 21 * S}, {23 * S, 30 * S}}, 30 * S, 22 * S},
        CutCase{"speech counted over short pauses, not the pauses themselves",
                {{0, 10 * S}, {10 * S + S / 2, 20 * S}, {21 * S, 22 * S}, {24 * S, 26 * S}},
                26 * S,
                23 * S},
        CutCase{"the first qualifying pause, not a later one",
                {{0, 21 * S}, {22 * S, 40 * S}, {45 * S, 50 * S}},
                50 * S,
                21 * S + S / 2},
        CutCase{"a pause still running at the end, by what is heard of it", {{0, 21 * S}}, 22 * S, 21 * S + S / 2},
        CutCase{"speech still running at the end", {{0, 25 * S}}, 25 * S, std::nullopt},
        CutCase{"a stretch past the end is ignored", {{0, 25 * S}, {26 * S, 90 * S}}, 40 * S, 25 * S + S / 2}));

TEST(PartPrompt, TheVocabularyThenTheEndOfTheTextBefore) {
    EXPECT_EQ(part_prompt(std::nullopt, QString()), std::nullopt);
    EXPECT_EQ(part_prompt(std::string("Sayquill, ggml"), QString()), std::string("Sayquill, ggml"));
    EXPECT_EQ(part_prompt(std::string("Sayquill"), QStringLiteral(" Первая часть. ")),
              std::string("Sayquill Первая часть."));
    EXPECT_EQ(part_prompt(std::nullopt, QStringLiteral("Первая часть.")), std::string("Первая часть."));
    // A long text keeps its end, from a word's start.
    const QString before = QStringLiteral("начало ") + QString(300, QLatin1Char('x')).replace(150, 1, u' ');
    const std::string prompt = *part_prompt(std::string("V"), before);
    EXPECT_EQ(prompt, "V " + QString(149, QLatin1Char('x')).toStdString());
}

// ---- A minute of real speech ----

using test::Dictation;

// Hears which of the recording's sentences a part holds, by their exact samples: "s3" for the whole of sentence 3,
// "cut3" for a piece of its start or end without the whole.
class SentenceFinder final : public front_end::FrontEnd {
  public:
    explicit SentenceFinder(const Dictation& r) : recording_(r) {}

    std::vector<std::string> transcribe(std::span<const float> samples, const std::optional<std::string>& /*language*/,
                                        bool /*vad*/, const std::optional<std::string>& prompt) override {
        std::vector<std::pair<std::size_t, std::string>> found;
        for (std::size_t i = 0; i < recording_.sentences.size(); ++i) {
            const auto& s = recording_.sentences[i];
            // Keys from inside the sentence: its trimmed ends may still be near silence, which a pause matches.
            const auto at_key = [&](std::size_t from) {
                // A key of loud samples: a pause inside the sentence would match the silence between sentences.
                while (from + 2 * KEY < s.size() && std::none_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                                                                 s.begin() + static_cast<std::ptrdiff_t>(from + KEY),
                                                                 [](float v) { return std::abs(v) > 0.05f; })) {
                    from += KEY;
                }
                const auto key = std::span<const float>(s).subspan(from, KEY);
                return std::search(samples.begin(), samples.end(), key.begin(), key.end());
            };
            const auto middle = at_key(s.size() / 2);
            const auto start = middle - static_cast<std::ptrdiff_t>(s.size() / 2);
            if (middle != samples.end() && middle - samples.begin() >= static_cast<std::ptrdiff_t>(s.size() / 2) &&
                samples.end() - start >= static_cast<std::ptrdiff_t>(s.size()) &&
                std::equal(s.begin(), s.end(), start)) {
                found.emplace_back(start - samples.begin(), "s" + std::to_string(i));
                continue;
            }
            for (const std::size_t from : {s.size() / 5, s.size() / 2, s.size() * 4 / 5}) {
                const auto piece = at_key(from);
                if (piece != samples.end()) {
                    found.emplace_back(piece - samples.begin(), "cut" + std::to_string(i));
                    break;
                }
            }
        }
        std::sort(found.begin(), found.end());
        std::vector<std::string> segments;
        segments.reserve(found.size());
        for (auto& f : found) {
            segments.push_back(" " + f.second);
        }
        const std::scoped_lock hold(m_);
        calls_.push_back({samples.size(), prompt});
        return segments;
    }

    struct Call {
        std::size_t samples;
        std::optional<std::string> prompt;
    };
    std::vector<Call> calls() {
        const std::scoped_lock hold(m_);
        return calls_;
    }

  private:
    static constexpr std::size_t KEY = 800;
    const Dictation& recording_;
    std::mutex m_;
    std::vector<Call> calls_;
};

// Appends the recording in blocks of a quarter second, `speed` times as fast as it was spoken.
void feed(Session& session, const std::vector<float>& samples, int speed) {
    constexpr std::size_t BLOCK = RATE / 4;
    for (std::size_t at = 0; at < samples.size(); at += BLOCK) {
        session.append(std::span<const float>(samples).subspan(at, std::min(BLOCK, samples.size() - at)));
        std::this_thread::sleep_for(250ms / speed);
    }
}

std::string spoken(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += (i ? " s" : "s") + std::to_string(i);
    }
    return out;
}

// whisper.cpp's filter over the whole of some audio with the pause search's settings, as the search ran it over the
// whole uncut rest each time before it heard only new audio: the reference for the finder.
class WholeFilter final {
  public:
    WholeFilter()
        : ctx_(whisper_vad_init_from_file_with_params(SAYQUILL_VAD_MODEL, whisper_vad_default_context_params())) {}
    ~WholeFilter() { whisper_vad_free(ctx_); }
    WholeFilter(const WholeFilter&) = delete;
    WholeFilter& operator=(const WholeFilter&) = delete;

    std::vector<Stretch> speech(std::span<const float> samples) {
        std::vector<Stretch> out;
        whisper_vad_segments* segments =
            whisper_vad_segments_from_samples(ctx_, pause_settings(), samples.data(), static_cast<int>(samples.size()));
        if (segments == nullptr) {
            ADD_FAILURE() << "the filter failed";
            return out;
        }
        const auto at = [&](float cs) {
            const double s = static_cast<double>(cs) / 100.0 * RATE + 0.5;
            return std::min(samples.size(), static_cast<std::size_t>(s));
        };
        for (int i = 0; i < whisper_vad_segments_n_segments(segments); ++i) {
            out.push_back({at(whisper_vad_segments_get_segment_t0(segments, i)),
                           at(whisper_vad_segments_get_segment_t1(segments, i))});
        }
        whisper_vad_free_segments(segments);
        return out;
    }

  private:
    whisper_vad_context* ctx_;
};

class PauseFinderOnSpeech : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
            GTEST_FAIL() << "espeak-ng and sox are needed";
        }
    }
    static constexpr std::size_t BLOCK = RATE / 4; // the feed's blocks, not a whole number of the model's windows
    PauseFinder finder{SAYQUILL_VAD_MODEL};
    WholeFilter whole;
};

TEST_F(PauseFinderOnSpeech, HeardBlockByBlockItFindsWhatTheFilterFindsOverAllOfItAtOnce) {
    const Dictation& r = test::dictation(60.0, true);
    ASSERT_GE(r.samples.size(), 60 * S);
    const std::span<const float> all(r.samples);
    // From the start, and again from a restart in the middle of a sentence, as after a cut.
    for (const std::size_t from : {std::size_t{0}, 26 * S + 123}) {
        SCOPED_TRACE(from);
        finder.restart();
        std::size_t checks = 0;
        for (std::size_t at = from; at < all.size(); at += BLOCK) {
            finder.hear(all.subspan(at, std::min(BLOCK, all.size() - at)));
            const std::size_t got = std::min(at + BLOCK, all.size()) - from;
            ASSERT_EQ(finder.judged(), got / PauseFinder::WINDOW * PauseFinder::WINDOW);
            if ((at - from) % (3 * S) == 0 || at + BLOCK >= all.size()) {
                ASSERT_EQ(finder.speech(), whole.speech(all.subspan(from, finder.judged()))) << "after " << got;
                ++checks;
            }
        }
        EXPECT_GT(checks, 10u);
    }
    EXPECT_GE(finder.speech().size(), 10u) << "the sentences are stretches of their own";
}

TEST_F(PauseFinderOnSpeech, AMinuteGetsTheCutsOfTheSearchOverTheWholeRest) {
    const Dictation& r = test::dictation(60.0, true);
    ASSERT_GE(r.samples.size(), 60 * S);
    const std::span<const float> all(r.samples);
    // Searched after every block, as a session would on a fast machine, once the rest is long enough for a cut.
    std::vector<std::size_t> cuts, whole_cuts;
    std::size_t cut_at = 0;
    for (std::size_t at = 0; at < all.size(); at += BLOCK) {
        finder.hear(all.subspan(at, std::min(BLOCK, all.size() - at)));
        const std::size_t n = finder.judged();
        if (n < 21 * S) {
            continue;
        }
        const std::optional<std::size_t> cut = find_cut(finder.speech(), n);
        const std::optional<std::size_t> whole_cut = find_cut(whole.speech(all.subspan(cut_at, n)), n);
        ASSERT_EQ(cut, whole_cut) << "at " << cut_at + n;
        if (cut) {
            cuts.push_back(cut_at + *cut);
            cut_at += *cut;
            finder.restart();
            finder.hear(all.subspan(cut_at, std::min(at + BLOCK, all.size()) - cut_at));
        }
    }
    ASSERT_EQ(cuts.size(), r.long_pauses) << "one cut in each long pause";
    // Each cut lies in silence: a pause, not a sentence.
    for (const std::size_t c : cuts) {
        EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(c - S / 4),
                                all.begin() + static_cast<std::ptrdiff_t>(c + S / 4),
                                [](float v) { return std::abs(v) < 0.01f; }))
            << "at " << c;
    }
}

class SessionOnSpeech : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
            GTEST_FAIL() << "espeak-ng and sox are needed";
        }
    }
    PauseFinder finder{SAYQUILL_VAD_MODEL};
    std::mutex model_lock;
};

TEST_F(SessionOnSpeech, AMinuteWithPausesGivesEverySentenceOnceInOrderInPartsCutDuringTheRecording) {
    const Dictation& r = test::dictation(60.0, true);
    ASSERT_GE(r.samples.size(), 60 * S);
    ASSERT_EQ(r.long_pauses, 2u);
    SentenceFinder model(r);
    Session session(model, model_lock, finder, std::string("ru"), std::string("Бюджет, Сайт"));
    feed(session, r.samples, 8);
    // Both parts were cut while the audio was still arriving, or soon after: only the rest is left for the stop.
    for (int i = 0; i < 2400 && session.parts_done() < r.long_pauses; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(session.parts_done(), r.long_pauses);
    const QStringList parts = session.finish();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts.join(u' ').toStdString(), spoken(r.sentences.size())) << "no sentence lost, cut or doubled";
    for (const QString& part : parts) {
        EXPECT_FALSE(part.isEmpty());
    }
    // Each later part is heard with the vocabulary and the text before it; the parts cover the whole recording.
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].prompt, std::string("Бюджет, Сайт"));
    EXPECT_EQ(calls[1].prompt, "Бюджет, Сайт " + parts[0].toStdString());
    EXPECT_EQ(calls[2].prompt, "Бюджет, Сайт " + (parts[0] + u' ' + parts[1]).toStdString());
    EXPECT_EQ(calls[0].samples + calls[1].samples + calls[2].samples, r.samples.size());
}

TEST_F(SessionOnSpeech, WithoutAQualifyingPauseTheWholeRecordingIsOneRequestAsBefore) {
    const Dictation& r = test::dictation(30.0, false);
    ASSERT_GE(r.samples.size(), 30 * S);
    SentenceFinder model(r);
    Session session(model, model_lock, finder, std::string("ru"), std::string("Бюджет"));
    feed(session, r.samples, 16);
    EXPECT_EQ(session.finish(), QStringList{QString::fromStdString(spoken(r.sentences.size()))});
    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].samples, r.samples.size());
    EXPECT_EQ(calls[0].prompt, std::string("Бюджет"));
}

TEST_F(SessionOnSpeech, EndedWithoutFinishStopsItsThreadAndRecognisesNoMore) {
    const Dictation& r = test::dictation(60.0, true);
    ASSERT_FALSE(r.samples.empty());
    SentenceFinder model(r);
    {
        Session session(model, model_lock, finder, std::nullopt, std::nullopt);
        session.append(std::span<const float>(r.samples).first(10 * S));
    }
    EXPECT_TRUE(model.calls().empty());
}

TEST(Session, OverTheCapTheSessionFailsAndFinishSaysWhy) {
    struct Silent final : front_end::FrontEnd {
        std::vector<std::string> transcribe(std::span<const float>, const std::optional<std::string>&, bool,
                                            const std::optional<std::string>&) override {
            return {};
        }
    } model;
    std::mutex lock;
    PauseFinder finder(SAYQUILL_VAD_MODEL);
    Session session(model, lock, finder, std::nullopt, std::nullopt);
    const std::vector<float> big(MAX_STREAM_SAMPLES / 2 + 1, 0.0f);
    session.append(big);
    EXPECT_THROW(session.append(big), std::length_error);
    EXPECT_THROW((void)session.finish(), std::length_error);
}

} // namespace
} // namespace sayquill::streaming
