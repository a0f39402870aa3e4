// SPDX-License-Identifier: MIT
// Recognition paths: 120 s of samples across the channel one way; worker start to "ready"; a transcription
// through engine, channel and worker against the bare whisper.cpp call, and `sayquill --transcribe` against
// whisper.cpp's own whisper-cli, on the same model, audio and parameters.
#include "bench_support.h"
#include "speech/channel.h"
#include "speech/engine.h"
#include "speech/whisper_model.h"
#include "support/speech_sample.h"
#include "support/whisper_cli_args.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>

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

    const Message m{"transcribe",
                    1,
                    {std::vector<float>(std::size_t{120} * 16000, 0.25f), QStringLiteral("ru"), 1.0, QStringList{}}};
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
    cv.wait_for(l, 60s, [&] { return e.state() != sayquill::engine::EngineState::Loading; });
}

QTemporaryDir& work_dir() {
    static QTemporaryDir dir;
    return dir;
}

// The first 1.5 s of the tests' espeak-ng speech (the voice-activity model passes speech only).
std::vector<float> speech() {
    const auto& all = sayquill::test::speech_samples();
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(all.size(), 24000))};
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

using Millis = std::chrono::duration<double, std::milli>;

// Engine (channel + worker process) and the bare whisper_full call on the same model, audio and parameters,
// taking turns within each iteration so that both see the same load on the machine. Iteration time: the
// engine's; counters: both means and the median of the per-iteration ratios.
void BM_EngineVsBareWhisper(benchmark::State& state) {
    sayquill::engine::Engine e(nullptr, options());
    load(e);
    if (!e.ready()) {
        state.SkipWithError("the worker did not become ready");
        return;
    }
    auto model = sayquill::whisper::WhisperModel::load(MODEL.toStdString(), SAYQUILL_VAD_MODEL, false);
    const auto samples = speech();
    double engine_ms = 0;
    double bare_ms = 0;
    const auto timed = [](const auto& call) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        return Millis(std::chrono::steady_clock::now() - t0).count();
    };
    const auto bare = [&] {
        benchmark::DoNotOptimize(model->transcribe(samples, std::string("en"), true, std::nullopt));
    };
    const auto through_engine = [&] {
        benchmark::DoNotOptimize(e.transcribe(samples, QStringLiteral("en"), 1.0, std::nullopt));
    };
    bare(); // the worker warmed its model up at load; so does this side
    std::vector<double> ratios;
    bool bare_first = true;
    for (auto _ : state) {
        // Alternating the order keeps a drift of the machine's speed from favouring one side.
        const double b = bare_first ? timed(bare) : 0.0;
        const double en = timed(through_engine);
        const double b2 = bare_first ? b : timed(bare);
        bare_first = !bare_first;
        bare_ms += b2;
        engine_ms += en;
        ratios.push_back(en / b2);
        state.SetIterationTime(en / 1000.0);
    }
    state.counters["engine_ms"] = benchmark::Counter(engine_ms, benchmark::Counter::kAvgIterations);
    state.counters["bare_ms"] = benchmark::Counter(bare_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio_median"] = sayquill::bench::median(ratios);
}
BENCHMARK(BM_EngineVsBareWhisper)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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

// Wall time of one program run; negative when it fails.
double run_ms(const QString& program, const QStringList& args) {
    QProcess p;
    const auto t0 = std::chrono::steady_clock::now();
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return -1;
    }
    return Millis(std::chrono::steady_clock::now() - t0).count();
}

// Whole programs on one file: `sayquill --transcribe` (application, worker process, channel, model load,
// transcription) against whisper.cpp's own whisper-cli with the worker's parameters (beam 5, timestamps, VAD,
// all threads, CPU), taking turns. Iteration time: ours; counters: both means and the median of the ratios.
void BM_OursVsWhisperCli(benchmark::State& state) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    write_wav(wav.toStdString(), speech());
    const QStringList cli_args = QStringList{QStringLiteral("-m"),
                                             MODEL,
                                             QStringLiteral("-f"),
                                             wav,
                                             QStringLiteral("-l"),
                                             QStringLiteral("en"),
                                             QStringLiteral("-bs"),
                                             QStringLiteral("5"),
                                             QStringLiteral("-np"),
                                             QStringLiteral("-t"),
                                             QString::number(std::max(1u, std::thread::hardware_concurrency())),
                                             QStringLiteral("-ng")} +
                                 sayquill::test::whisper_cli_filter_args(QStringLiteral(SAYQUILL_VAD_MODEL));
    const QStringList our_args{QStringLiteral("--transcribe"), wav,
                               QStringLiteral("--model"),      MODEL,
                               QStringLiteral("--device"),     QStringLiteral("cpu"),
                               QStringLiteral("--language"),   QStringLiteral("en")};
    double ours_ms = 0;
    double cli_ms = 0;
    std::vector<double> ratios;
    bool theirs_first = true;
    for (auto _ : state) {
        const double t = theirs_first ? run_ms(QStringLiteral(SAYQUILL_WHISPER_CLI), cli_args) : 0.0;
        const double ours = run_ms(QStringLiteral(SAYQUILL_EXECUTABLE), our_args);
        const double theirs = theirs_first ? t : run_ms(QStringLiteral(SAYQUILL_WHISPER_CLI), cli_args);
        theirs_first = !theirs_first;
        if (theirs < 0 || ours < 0) {
            state.SkipWithError(theirs < 0 ? "whisper-cli failed" : "sayquill --transcribe failed");
            return;
        }
        cli_ms += theirs;
        ours_ms += ours;
        ratios.push_back(ours / theirs);
        state.SetIterationTime(ours / 1000.0);
    }
    state.counters["ours_ms"] = benchmark::Counter(ours_ms, benchmark::Counter::kAvgIterations);
    state.counters["whisper_cli_ms"] = benchmark::Counter(cli_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio_median"] = sayquill::bench::median(ratios);
}
BENCHMARK(BM_OursVsWhisperCli)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return sayquill::bench::run_with_shipped_vad(argc, argv, work_dir().path(), QStringLiteral(SAYQUILL_VAD_MODEL));
}
