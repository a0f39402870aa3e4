// SPDX-License-Identifier: MIT
// Parakeet against Whisper at real model sizes, on the same machine in one run: stop → text through the engine
// (channel, recognition process, voice-activity filter, decoding) for espeak-ng Russian speech of 5 s and 30 s,
// with a seeded model of Parakeet TDT 0.6B v3's shape (q8_0, the file the store fetches) and Whisper base and small
// of real shape (q8_0) where the build made them. The models are loaded side by side and take turns, so that a
// busy machine slows them alike; the median of each and Parakeet's share of Whisper small's.
#include "bench_support.h"
#include "speech/engine.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;
using sayquill::engine::Engine;
using sayquill::engine::EngineState;

struct Model {
    const char* name;
    QString path;
};

std::vector<Model> models() {
    std::vector<Model> out{{"parakeet-v3", QStringLiteral(SAYQUILL_PARAKEET_MODEL)}};
    for (const char* shape : {"base", "small"}) {
        const QString path = QStringLiteral(SAYQUILL_BENCH_MODELS "/%1-q8_0.bin").arg(QString::fromLatin1(shape));
        if (QFile::exists(path)) {
            out.push_back({shape, path});
        }
    }
    return out;
}

QTemporaryDir& work_dir() {
    static QTemporaryDir dir;
    return dir;
}

// espeak-ng Russian at 16 kHz mono, `seconds` long (the text repeated), as 16-bit samples.
std::vector<float> speech(int seconds) {
    const QString raw = work_dir().filePath(QStringLiteral("raw.wav"));
    const QString wav = work_dir().filePath(QStringLiteral("speech-%1s.wav").arg(seconds));
    const std::string text = "Сегодня мы обсуждаем план работы на следующую неделю. Каждый говорит по очереди, "
                             "а потом мы записываем решения и расходимся по своим делам.";
    const std::string make = "espeak-ng -v ru -w '" + raw.toStdString() + "' '" + text + "' && sox '" +
                             raw.toStdString() + "' -r 16000 -c 1 -b 16 '" + wav.toStdString() + "' repeat 20 trim 0 " +
                             std::to_string(seconds);
    if (std::system(make.c_str()) != 0) {
        return {};
    }
    return sayquill::bench::read_wav16(wav);
}

bool load(Engine& e, const QString& model) {
    std::mutex m;
    std::condition_variable cv;
    e.ensure_loaded(model, QStringLiteral("cpu"), [&] { cv.notify_all(); });
    std::unique_lock l(m);
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (e.state() == EngineState::Loading && std::chrono::steady_clock::now() < until) {
        cv.wait_for(l, 200ms);
    }
    return e.ready();
}

// Argument: seconds of speech.
void BM_StopToTextByFamily(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    state.SetLabel(std::to_string(seconds) + " s of speech");
    const auto samples = speech(seconds);
    if (samples.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    sayquill::engine::EngineOptions options;
    options.executable = SAYQUILL_EXECUTABLE;
    options.call_timeout = 600s;
    const auto list = models();
    std::vector<std::unique_ptr<Engine>> engines;
    for (const auto& m : list) {
        engines.push_back(std::make_unique<Engine>(nullptr, options));
        if (!load(*engines.back(), m.path)) {
            state.SkipWithError(
                (std::string(m.name) + " did not load: " + engines.back()->status().message.toStdString()).c_str());
            return;
        }
    }
    std::vector<std::vector<double>> ms(list.size());
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < list.size(); ++k) {
            const std::size_t i = (first + k) % list.size(); // each model first in turn
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(engines[i]->transcribe(samples, QStringLiteral("ru"), 1.0, std::nullopt));
            ms[i].push_back(Millis(std::chrono::steady_clock::now() - t0).count());
        }
        state.SetIterationTime(ms[0].back() / 1000.0);
        first = (first + 1) % list.size();
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        state.counters[std::string(list[i].name) + "_ms"] = sayquill::bench::median(ms[i]);
        state.counters[std::string(list[i].name) + "_rtf"] = sayquill::bench::median(ms[i]) / (1000.0 * seconds);
    }
    if (list.size() == 3) {
        state.counters["parakeet_over_small"] = sayquill::bench::median(ms[0]) / sayquill::bench::median(ms[2]);
    }
}
BENCHMARK(BM_StopToTextByFamily)->Arg(5)->Arg(30)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
