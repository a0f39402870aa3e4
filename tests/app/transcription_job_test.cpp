// SPDX-License-Identifier: MIT
// One transcription of a recording that was streamed while it went on: its parts filtered one by one, and the
// whole recording recognised when the stream fails. This program, started with `--worker`, plays the recognition
// process over the real channel.
#include "app/bridge.h"
#include "app/transcription_job.h"
#include "app/transcription_service.h"
#include "speech/channel.h"
#include "speech/engine.h"
#include "support/recording_log.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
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
    ch->send(Message{"ready", 0, {QStringLiteral("CPU"), QStringLiteral("haswell (AVX2)")}}, Clock::now() + 30s);
    std::size_t appended = 0;
    while (true) {
        std::optional<Message> m = ch->receive(Clock::now() + 60s);
        if (!m || m->word == "stop") {
            return 0;
        }
        if (m->word == "transcribe") {
            ch->send(Message{"text", m->request, {QStringLiteral("целиком")}}, Clock::now() + 30s);
        } else if (m->word == "stream-open") {
            appended = 0;
        } else if (m->word == "stream-append") {
            appended += std::get<std::vector<float>>(m->payload.at(0)).size();
        } else if (m->word == "stream-finish") {
            if (behaviour == "die-on-finish") {
                return 1;
            }
            const std::size_t rest = std::get<std::vector<float>>(m->payload.at(0)).size();
            if (static_cast<double>(appended + rest) != std::get<double>(m->payload.at(1)) || appended == 0) {
                ch->send(Message{"failed", m->request, {QStringLiteral("samples lost")}}, Clock::now() + 30s);
                continue;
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
        job.request.samples.assign(std::size_t{16000} * 3, 0.1f);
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

// The service reads the recording while it goes on, as the program has it read from the microphone.
TEST(StreamedTranscription, TheServiceSendsTheRecordingAsItGrowsAndHandsTheStreamToTheStop) {
    for (const bool is_changed_during_the_recording : {false, true}) {
        QTemporaryDir dir;
        const QString model = dir.filePath(QStringLiteral("parts"));
        std::ofstream(model.toStdString()) << "fake model";
        Config config;
        config.model = model;
        config.device = QStringLiteral("cpu");
        Bridge bridge;
        test::RecordingLog log;
        engine::EngineOptions o;
        o.executable = self_path;
        EngineTranscription service(config, bridge, o, {}, 30s, nullptr, log.fn());
        std::vector<float> recording;
        service.set_live_audio([&](std::size_t from) {
            return from < recording.size()
                       ? std::vector<float>(recording.begin() + static_cast<std::ptrdiff_t>(from), recording.end())
                       : std::vector<float>{};
        });
        service.prepare(config.current_mode());
        (void)service.engine().wait_settled(std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(service.engine().ready());

        service.recording_started(config.snapshot());
        for (int i = 0; i < 8; ++i) {
            recording.insert(recording.end(), 4000, 0.1f);
            QTest::qWait(static_cast<int>(EngineTranscription::FEED_INTERVAL.count()));
        }
        recording.insert(recording.end(), 1234, 0.1f); // after the last tick: the stop sends it
        std::optional<QString> text;
        QObject::connect(&bridge, &Bridge::text_ready, &bridge, [&](const QString& t) { text = t; });
        TranscriptionRequest request;
        request.samples = recording;
        request.seconds = static_cast<double>(recording.size()) / 16000;
        request.settings = config.snapshot();
        if (is_changed_during_the_recording) {
            request.settings.mic_gain += 1.0;
        }
        service.start(std::move(request));
        ASSERT_TRUE(QTest::qWaitFor([&] { return text.has_value(); }, 30000));
        // The parts come from the stream; settings changed during the recording make it a whole request instead.
        EXPECT_EQ(*text, is_changed_during_the_recording ? QStringLiteral("целиком")
                                                         : QStringLiteral("Первая часть. Продолжение следует... "
                                                                          "Третья часть."));
    }
}

} // namespace
} // namespace sayquill

int main(int argc, char** argv) {
    try {
        sayquill::self_path = std::filesystem::canonical("/proc/self/exe");
        if (argc >= 2 && std::string_view(argv[1]) == "--worker") {
            return sayquill::fake_worker(std::vector<std::string>(argv + 2, argv + argc));
        }
        testing::InitGoogleTest(&argc, argv);
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::cerr << "transcription_job_test: " << e.what() << "\n";
        return 1;
    }
}
