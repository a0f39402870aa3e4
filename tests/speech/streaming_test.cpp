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
