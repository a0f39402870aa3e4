// SPDX-License-Identifier: MIT
// One transcription of a recording that was streamed while it went on: its parts filtered one by one, and the
// whole recording recognised when the stream fails. This program, started with `--worker`, plays the recognition
// process over the real channel.
#include "app/transcription_job.h"
#include "speech/channel.h"
#include "speech/engine.h"
#include "support/recording_log.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string_view>

namespace sayquill {
namespace {

using namespace std::chrono_literals;
using channel::Clock;
using channel::Message;

std::filesystem::path self_path;

// "parts": a stream's parts are three texts, the middle one an invented phrase. "die-on-finish": the process
// ends at a stream's finish without a word. A whole recording is "целиком" in both.
int fake_worker(const std::vector<std::string>& args) {
    const std::string behaviour = std::filesystem::path(args.at(2)).filename().string();
    auto ch = channel::Channel::connect(args.at(0), QByteArray::fromStdString(args.at(1)), Clock::now() + 30s);
    ch->send(Message{"ready", 0, {QStringLiteral("CPU")}}, Clock::now() + 30s);
    while (true) {
        std::optional<Message> m = ch->receive(Clock::now() + 60s);
        if (!m || m->word == "stop") {
            return 0;
        }
        if (m->word == "transcribe") {
            ch->send(Message{"text", m->request, {QStringLiteral("целиком")}}, Clock::now() + 30s);
        } else if (m->word == "stream-finish") {
            if (behaviour == "die-on-finish") {
                return 1;
            }
            const QStringList parts{QStringLiteral("Первая часть."), QStringLiteral("Продолжение следует..."),
                                    QStringLiteral("Третья часть.")};
            ch->send(Message{"parts", m->request, {parts}}, Clock::now() + 30s);
        }
    }
}

struct Streamed {
    test::RecordingLog log;
    std::shared_ptr<engine::Engine> engine;
    QTemporaryDir dir;

    explicit Streamed(const char* behaviour) {
        engine::EngineOptions o;
        o.executable = self_path;
        engine = std::make_shared<engine::Engine>(log.fn(), o);
        const QString model = dir.filePath(QString::fromLatin1(behaviour));
        std::ofstream(model.toStdString()) << "fake model";
        engine->ensure_loaded(model, QStringLiteral("cpu"), {});
        (void)engine->wait_settled(std::chrono::steady_clock::now() + 30s);
    }

    TranscriptionOutcome transcribe(bool streamed) {
        TranscriptionJob job;
        job.request.samples.assign(16000 * 3, 0.1f);
        job.request.seconds = 3.0;
        job.engine = engine;
        job.phrases = std::make_shared<const InventedPhrases>(QStringList{QStringLiteral("Продолжение следует...")});
        if (streamed) {
            const RecognitionHint hint = hint_of(job.request.settings);
            job.stream = engine->open_stream(hint.language, hint.gain, hint.words);
            EXPECT_TRUE(job.stream);
            job.stream->append(std::span<const float>(job.request.samples).first(16000));
        }
        return run_transcription(job, log.fn());
    }
};

TEST(StreamedTranscription, EveryPartIsFilteredSoAnInventedPhraseInTheMiddleGoes) {
    Streamed run("parts");
    ASSERT_TRUE(run.engine->ready());
    const TranscriptionOutcome outcome = run.transcribe(true);
    EXPECT_EQ(outcome.text, QStringLiteral("Первая часть. Третья часть."));
    EXPECT_TRUE(run.log.all().contains(QStringLiteral("dropped a known invented phrase: Продолжение следует...")));
    EXPECT_EQ(run.log.all().filter(QStringLiteral("recognised in 3 parts, 2 of them during the recording")).size(), 1);
    EXPECT_EQ(run.transcribe(false).text, QStringLiteral("целиком"));
}

TEST(StreamedTranscription, AProcessLostDuringTheStreamIsStartedAgainForTheWholeRecording) {
    Streamed run("die-on-finish");
    ASSERT_TRUE(run.engine->ready());
    const TranscriptionOutcome outcome = run.transcribe(true);
    EXPECT_EQ(outcome.text, QStringLiteral("целиком")) << run.log.all().join(u'\n').toStdString();
    const QStringList log = run.log.all();
    EXPECT_EQ(log.filter(QStringLiteral("recognition during the recording failed: ChannelError: ")).size(), 1);
    EXPECT_EQ(log.filter(QStringLiteral("recognition process lost; starting a new one")).size(), 1);
}

} // namespace
} // namespace sayquill

int main(int argc, char** argv) {
    sayquill::self_path = std::filesystem::canonical("/proc/self/exe");
    if (argc >= 2 && std::string_view(argv[1]) == "--worker") {
        return sayquill::fake_worker(std::vector<std::string>(argv + 2, argv + argc));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
