// SPDX-License-Identifier: MIT
// Recognition paths: 120 s of samples across the channel one way; worker start to "ready"; a transcription
// through engine, channel and worker against the bare whisper.cpp call and against whisper.cpp's own whisper-cli,
// on the same model, audio and parameters.
#include "speech/channel.h"
#include "speech/engine.h"
#include "speech/whisper_model.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numbers>

namespace {

using namespace sayquill::channel;
using namespace std::chrono_literals;

void BM_ChannelOneWay120s(benchmark::State& state) {
    const QByteArray key = QByteArray::fromStdString(new_key_text());
    auto listener = sayquill::platform::listen_channel(new_channel_name());
    auto raw_client = sayquill::platform::connect_channel(listener->address(), Clock::now() + 5s);
    auto raw_server = listener->accept(Clock::now() + 5s, nullptr);
    auto pending = std::async(std::launch::async, [&] {
        return Channel::authenticate_as_client(std::move(raw_client), key, Clock::now() + 5s);
    });
    auto server = Channel::authenticate_as_server(std::move(raw_server), key, Clock::now() + 5s);
    auto client = pending.get();

    const Message m{"transcribe", 1, {std::vector<float>(120 * 16000, 0.25f), QStringLiteral("ru"), 1.0, QStringList{}}};
    for (auto _ : state) {
        auto got = std::async(std::launch::async, [&] { return server->receive(Clock::now() + 30s); });
        client->send(m, Clock::now() + 30s);
        auto received = got.get();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 120 * 16000 * 4);
}
BENCHMARK(BM_ChannelOneWay120s)->Unit(benchmark::kMillisecond);

const QString MODEL = QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin");

sayquill::engine::EngineOptions options() {
    sayquill::engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    return o;
}

// Loads and waits until the engine is ready.
void load(sayquill::engine::Engine& e) {
    std::mutex m;
    std::condition_variable cv;
    e.ensure_loaded(MODEL, QStringLiteral("cpu"), [&] { cv.notify_all(); });
    std::unique_lock l(m);
    cv.wait_for(l, 60s, [&] { return e.state() != sayquill::engine::LOADING; });
}

std::vector<float> speech() {
    std::vector<float> v(24000);
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    }
    return v;
}

void BM_WorkerStartToReady(benchmark::State& state) {
    sayquill::engine::Engine e(nullptr, options());
    for (auto _ : state) {
        load(e);
        if (!e.ready()) {
            state.SkipWithError("the worker did not become ready");
            break;
        }
        state.PauseTiming();
        (void)e.unload();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WorkerStartToReady)->Unit(benchmark::kMillisecond);

void BM_TranscribeThroughEngine(benchmark::State& state) {
    sayquill::engine::Engine e(nullptr, options());
    load(e);
    const auto samples = speech();
    for (auto _ : state) {
        benchmark::DoNotOptimize(e.transcribe(samples, QStringLiteral("en"), 1.0, std::nullopt));
    }
}
BENCHMARK(BM_TranscribeThroughEngine)->Unit(benchmark::kMillisecond);

void BM_TranscribeBareWhisper(benchmark::State& state) {
    auto model = sayquill::whisper::WhisperModel::load(MODEL.toStdString(),
                                                       SAYQUILL_WHISPER_FIXTURES "/ggml-silero-v5.1.2.bin", false);
    const auto samples = speech();
    for (auto _ : state) {
        benchmark::DoNotOptimize(model->transcribe(samples, std::string("en"), true, std::nullopt));
    }
}
BENCHMARK(BM_TranscribeBareWhisper)->Unit(benchmark::kMillisecond);

// 16-bit PCM mono at 16 kHz: whisper-cli reads it without resampling.
void write_wav(const std::string& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((v >> (8 * i)) & 0xFFU));
        }
    };
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out.write("RIFF", 4);
    put(36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(16000, 4);
    put(32000, 4);
    put(2, 2);
    put(16, 2);
    out.write("data", 4);
    put(data_bytes, 4);
    for (float f : samples) {
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(f, -1.0f, 1.0f) * 32767.0f))),
            2);
    }
}

double timing_ms(const QString& log, const char* name) {
    const QRegularExpression re(QStringLiteral("%1 time =\\s*([0-9.]+) ms").arg(QLatin1String(name)));
    const auto m = re.match(log);
    return m.hasMatch() ? m.captured(1).toDouble() : -1.0;
}

// whisper-cli with the worker's parameters (beam 5, no timestamps, VAD, all threads, CPU). Its own timings give
// the time after the model load (total - load), the part the engine's transcription is held against.
void BM_TranscribeWhisperCli(benchmark::State& state) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    write_wav(wav.toStdString(), speech());
    const QStringList args{QStringLiteral("-m"), MODEL, QStringLiteral("-f"), wav, QStringLiteral("-l"),
                           QStringLiteral("en"), QStringLiteral("-bs"), QStringLiteral("5"), QStringLiteral("-nt"),
                           QStringLiteral("-np"), QStringLiteral("-t"),
                           QString::number(std::max(1u, std::thread::hardware_concurrency())), QStringLiteral("--vad"),
                           QStringLiteral("-vm"), QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/ggml-silero-v5.1.2.bin"),
                           QStringLiteral("-ng")};
    for (auto _ : state) {
        QProcess cli;
        cli.start(QStringLiteral(SAYQUILL_WHISPER_CLI), args);
        if (!cli.waitForFinished(120000) || cli.exitCode() != 0) {
            state.SkipWithError("whisper-cli failed");
            break;
        }
        const QString log = QString::fromUtf8(cli.readAllStandardError());
        const double total = timing_ms(log, "total");
        const double load = timing_ms(log, "load");
        if (total < 0 || load < 0) {
            state.SkipWithError("whisper-cli printed no timings");
            break;
        }
        state.SetIterationTime((total - load) / 1000.0);
    }
}
BENCHMARK(BM_TranscribeWhisperCli)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
