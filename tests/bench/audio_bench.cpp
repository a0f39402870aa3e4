// SPDX-License-Identifier: MIT
// Budgets of the recorder: one block in the callback, press → collecting, and the join of a 120 s recording.
#include "audio/recorder.h"

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using sayquill::AudioInput;
using sayquill::BLOCK;
using sayquill::BlockFeed;
using sayquill::Recorder;

// No device: the benchmark feeds the blocks itself.
sayquill::InputOpener no_stream() {
    return [](std::optional<int>, BlockFeed) -> std::unique_ptr<AudioInput> { return std::make_unique<AudioInput>(); };
}

const std::array<float, BLOCK>& some_block() {
    static const std::array<float, BLOCK> block = [] {
        std::array<float, BLOCK> b{};
        for (std::size_t i = 0; i < BLOCK; ++i) {
            b[i] = static_cast<float>(i % 97) / 97.0F - 0.5F;
        }
        return b;
    }();
    return block;
}

void BM_on_audio_into_preroll(benchmark::State& state) {
    Recorder recorder(std::nullopt, 0.4, 120.0, true, no_stream());
    for (auto _ : state) {
        BlockFeed{recorder}(some_block());
    }
}
BENCHMARK(BM_on_audio_into_preroll);

void BM_on_audio_into_recording(benchmark::State& state) {
    Recorder recorder(std::nullopt, 0.4, 120.0, true, no_stream());
    recorder.start();
    std::size_t blocks = 0;
    for (auto _ : state) {
        BlockFeed{recorder}(some_block());
        if (++blocks == 1875) { // 120 s: start again before the cap
            state.PauseTiming();
            benchmark::DoNotOptimize(recorder.stop());
            recorder.start();
            blocks = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_on_audio_into_recording);

void BM_stop_120s(benchmark::State& state) {
    Recorder recorder(std::nullopt, 0.4, 120.0, true, no_stream());
    for (auto _ : state) {
        state.PauseTiming();
        recorder.start();
        for (int i = 0; i < 1875; ++i) {
            BlockFeed{recorder}(some_block());
        }
        state.ResumeTiming();
        auto samples = recorder.stop();
        benchmark::DoNotOptimize(samples);
    }
}
BENCHMARK(BM_stop_120s)->Unit(benchmark::kMillisecond);

// The real microphone (scripts/test-session's PulseAudio), kept open: the press itself, and the press until
// the first block recorded after it.
void BM_press_to_collecting(benchmark::State& state) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        state.SkipWithError("needs the PulseAudio server of scripts/test-session");
        return;
    }
    Recorder recorder;
    // Let the stream deliver before the first press, as it does between dictations.
    recorder.start();
    while (recorder.recorded_blocks() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    recorder.cancel();
    double first_block_ms = 0;
    for (auto _ : state) {
        const auto pressed = std::chrono::steady_clock::now();
        recorder.start();
        const auto collecting = std::chrono::steady_clock::now();
        const std::size_t from_preroll = recorder.recorded_blocks();
        while (recorder.recorded_blocks() == from_preroll) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        first_block_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
        state.SetIterationTime(std::chrono::duration<double>(collecting - pressed).count());
        benchmark::DoNotOptimize(recorder.stop());
    }
    state.counters["first_block_ms"] = benchmark::Counter(first_block_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_press_to_collecting)->UseManualTime()->Iterations(30)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
