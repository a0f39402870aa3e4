// SPDX-License-Identifier: MIT
// Recognition paths: 120 s of samples across the channel one way; worker start to "ready"; a transcription
// through engine, channel and worker against the bare whisper.cpp call on the same model and audio.
#include "speech/channel.h"
#include "speech/engine.h"
#include "speech/whisper_model.h"

#include <benchmark/benchmark.h>

#include <cmath>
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

} // namespace

BENCHMARK_MAIN();
