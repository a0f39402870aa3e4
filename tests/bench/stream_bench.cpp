// SPDX-License-Identifier: MIT
// Stop → text of a 60 s dictation (espeak-ng sentences, a 1.5 s pause after each 22 s of speech), recognised whole
// after the stop, and streamed to the recognition process in real time while it is spoken (parts recognised at
// the pauses, only the rest after the stop). Models: the tiny test fixture, and the base and small shapes
// (generated weights, q8_0).
#include "bench_support.h"
#include "speech/engine.h"
#include "speech/streaming.h"
#include "speech/whisper_model.h"
#include "support/speech_sample.h"

#include <QTemporaryDir>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

const std::array<const char*, 3> MODELS{SAYQUILL_TINY_MODEL, SAYQUILL_BENCH_MODELS "/base-q8_0.bin",
                                        SAYQUILL_BENCH_MODELS "/small-q8_0.bin"};
const std::array<const char*, 3> NAMES{"tiny fixture", "base-q8_0", "small-q8_0"};

QTemporaryDir& work_dir() {
    static QTemporaryDir dir;
    return dir;
}

// Arguments: model index; 1 to stream while speaking, 0 to recognise whole after the stop.
void BM_LongDictationStopToText(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const bool streamed = state.range(1) != 0;
    state.SetLabel(std::string(NAMES[index]) + (streamed ? ", streamed while speaking" : ", whole after the stop"));
    const auto& d = sayquill::test::dictation(60.0, true);
    if (d.samples.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    sayquill::engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    o.call_timeout = 600s;
    sayquill::engine::Engine e(nullptr, o);
    e.ensure_loaded(QString::fromUtf8(MODELS[index]), QStringLiteral("cpu"), {});
    if (e.wait_settled(std::chrono::steady_clock::now() + 600s).state != sayquill::engine::EngineState::Ready) {
        state.SkipWithError(("the worker did not become ready: " + e.status().message.toStdString()).c_str());
        return;
    }
    const std::span<const float> all(d.samples);
    const QString language = QStringLiteral("ru");
    std::vector<double> ms;
    double parts = 1;
    for (auto _ : state) {
        double took = 0;
        if (streamed) {
            auto stream = e.open_stream(language, 1.0, std::nullopt);
            QStringList texts;
            took = sayquill::bench::streamed_stop_to_text_ms(*stream, all, texts);
            parts = static_cast<double>(texts.size());
        } else {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(e.transcribe(all, language, 1.0, std::nullopt));
            took = Millis(std::chrono::steady_clock::now() - t0).count();
        }
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    state.counters["stop_to_text_ms"] = sayquill::bench::median(ms);
    state.counters["parts"] = parts;
    state.counters["seconds_of_audio"] = static_cast<double>(all.size()) / 16000.0;
}
BENCHMARK(BM_LongDictationStopToText)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// In the recognition process's own terms (the session on the model, in this process): when each part is done,
// on the clock of the audio fed in real time. A part done later than the next cut means the parts queue.
// Arguments: model index (1 base, 2 small); decoding threads (0: one per hardware thread, as the product).
void BM_PartTimeline(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const auto& d = sayquill::test::dictation(60.0, true);
    if (d.samples.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    auto whisper = sayquill::whisper::WhisperModel::load(MODELS[index], SAYQUILL_VAD_MODEL, false);
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : sayquill::whisper::decode_threads();
    whisper->set_threads(threads);
    state.SetLabel(std::string(NAMES[index]) + ", " + std::to_string(threads) + " threads");
    auto model = sayquill::front_end::of_whisper(std::move(whisper));
    sayquill::streaming::PauseFinder finder(SAYQUILL_VAD_MODEL);
    std::mutex model_lock;
    const std::span<const float> all(d.samples);
    for (auto _ : state) {
        sayquill::streaming::Session session(*model, model_lock, finder, std::string("ru"), std::nullopt);
        std::vector<double> done_at; // seconds of audio fed when each part was done
        constexpr std::size_t BLOCK = 4000;
        const auto began = std::chrono::steady_clock::now();
        auto next = began;
        std::size_t at = 0;
        for (; at + BLOCK < all.size(); at += BLOCK) {
            session.append(all.subspan(at, BLOCK));
            next += 250ms;
            std::this_thread::sleep_until(next);
            while (session.parts_done() > done_at.size()) {
                done_at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            }
        }
        session.append(all.subspan(at));
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t before_stop = session.parts_done();
        benchmark::DoNotOptimize(session.finish());
        const double stop_to_text = Millis(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(stop_to_text / 1000.0);
        state.counters["stop_to_text_ms"] = stop_to_text;
        state.counters["parts_done_before_stop"] = static_cast<double>(before_stop);
        for (std::size_t i = 0; i < done_at.size(); ++i) {
            state.counters["part" + std::to_string(i + 1) + "_done_at_s"] = done_at[i];
        }
    }
}
BENCHMARK(BM_PartTimeline)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // The recognition process starts with passive waits; the session in this process gets the same.
    sayquill::whisper::prefer_passive_waits();
    return sayquill::bench::run_with_shipped_vad(argc, argv, work_dir().path(), QStringLiteral(SAYQUILL_VAD_MODEL));
}
