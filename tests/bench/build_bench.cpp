// SPDX-License-Identifier: MIT
// Stop → text of the shipped build against whisper.cpp's own programs from the same source built two ways:
// `GGML_NATIVE=ON` (every instruction this processor has: the ceiling) and the AVX2-only flags the program was
// built with before its CPU variants. Dictations of 5, 10, 30 and 60 s of espeak-ng sentences with the pauses of
// speech between them (the 60 s one also with the 1.5 s pauses after each 22 s that recognition during the
// recording cuts at, and streamed in real time); Whisper base and small of real shape and Parakeet TDT 0.6B's shape,
// generated weights, q8_0. Each round runs every side once, the order turned round from one round to the next;
// the medians of the sides and of the per-round ratios, and the load average of the machine beside them.
#include "bench_support.h"
#include "speech/engine.h"
#include "speech/whisper_model.h"
#include "support/speech_sample.h"
#include "support/whisper_cli_args.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;
using sayquill::engine::Engine;

struct Model {
    const char* name;
    QString path;
    bool is_parakeet;
};
const std::array<Model, 3> MODELS{{{"base-q8_0", QStringLiteral(SAYQUILL_BENCH_MODELS "/base-q8_0.bin"), false},
                                   {"small-q8_0", QStringLiteral(SAYQUILL_BENCH_MODELS "/small-q8_0.bin"), false},
                                   {"parakeet-v3-q8_0", QStringLiteral(SAYQUILL_PARAKEET_MODEL), true}}};

// The reference builds, made by scripts/bench: whisper-cli and parakeet-cli below each.
const std::array<const char*, 2> BUILDS{"native", "avx2"};

QTemporaryDir& work_dir() {
    static QTemporaryDir dir;
    return dir;
}

// The dictation as a 16-bit WAV file (what the programs of the reference builds read) and as the samples read back
// from it, so that every side hears the same audio.
struct Speech {
    QString wav;
    std::vector<float> samples;
};
const Speech& speech(int seconds, bool long_pauses) {
    static std::map<std::pair<int, bool>, Speech> made;
    Speech& s = made[{seconds, long_pauses}];
    if (!s.wav.isEmpty()) {
        return s;
    }
    const auto& d = sayquill::test::dictation(seconds, long_pauses);
    if (d.samples.empty()) {
        return s;
    }
    const QString raw = work_dir().filePath(QStringLiteral("dictation-%1-%2.f32").arg(seconds).arg(long_pauses));
    {
        std::ofstream out(raw.toStdString(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(d.samples.data()),
                  static_cast<std::streamsize>(d.samples.size() * sizeof(float)));
    }
    const QString wav = raw + QStringLiteral(".wav");
    const std::string make = "sox -t raw -r 16000 -e floating-point -b 32 -c 1 '" + raw.toStdString() + "' -b 16 '" +
                             wav.toStdString() + "' trim 0 " + std::to_string(seconds);
    if (std::system(make.c_str()) != 0) {
        return s;
    }
    s.samples = sayquill::bench::read_wav16(wav);
    s.wav = wav;
    return s;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = -1;
    in >> one;
    return one;
}

// The processing time of a reference program (its printed total minus its load time), or a negative number when it
// fails. The same threads and the same short spin as the recognition process.
double reference_ms(const char* build, const Model& model, const QString& wav, int threads) {
    const QString dir = QStringLiteral(SAYQUILL_REFERENCE_BUILDS "/%1/bin/").arg(QString::fromLatin1(build));
    QStringList args{QStringLiteral("-m"),     model.path,           QStringLiteral("-f"), wav, QStringLiteral("-t"),
                     QString::number(threads), QStringLiteral("-ng")};
    if (!model.is_parakeet) {
        args << QStringLiteral("-l") << QStringLiteral("ru") << QStringLiteral("-bs") << QStringLiteral("5")
             << sayquill::test::whisper_cli_filter_args(QStringLiteral(SAYQUILL_VAD_MODEL));
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GOMP_SPINCOUNT"), QString::fromLatin1(sayquill::whisper::SPIN_COUNT));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(dir + QString::fromLatin1(model.is_parakeet ? "parakeet-cli" : "whisper-cli"), args);
    if (!p.waitForFinished(900000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        return -1;
    }
    return sayquill::bench::printed_processing_ms(QString::fromUtf8(p.readAllStandardError()));
}

// The recognition process's own word for the CPU variant it runs ("CPU: zen4 (AVX-512, VNNI, BF16)"), told on the
// engine's load thread.
std::mutex variant_lock;
std::string variant_told;
std::string cpu_variant() {
    const std::scoped_lock hold(variant_lock);
    return variant_told;
}

// One engine at a time, kept from one row to the next of the same model.
Engine* engine_for(std::size_t model) {
    static std::unique_ptr<Engine> engine;
    static std::size_t loaded = MODELS.size();
    if (engine && loaded == model) {
        return engine.get();
    }
    engine.reset();
    sayquill::engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    o.load_timeout = 900s;
    o.call_timeout = 900s;
    engine = std::make_unique<Engine>(
        [](const QString& line) {
            if (line.startsWith(QStringLiteral("CPU: "))) {
                const std::scoped_lock hold(variant_lock);
                variant_told = line.mid(5).toStdString();
            }
        },
        o);
    std::mutex m;
    std::condition_variable cv;
    engine->ensure_loaded(MODELS[model].path, QStringLiteral("cpu"), [&] { cv.notify_all(); });
    std::unique_lock l(m);
    const auto until = std::chrono::steady_clock::now() + 900s;
    while (engine->state() == sayquill::engine::EngineState::Loading && std::chrono::steady_clock::now() < until) {
        cv.wait_for(l, 200ms);
    }
    if (!engine->ready()) {
        engine.reset();
        return nullptr;
    }
    loaded = model;
    return engine.get();
}

// Arguments: model index, seconds of speech, 1 for the long pauses and a streamed run beside the whole one.
void BM_Build(benchmark::State& state) {
    const auto index = static_cast<std::size_t>(state.range(0));
    const Model& model = MODELS[index];
    const int seconds = static_cast<int>(state.range(1));
    const bool streamed = state.range(2) != 0;
    const int threads = sayquill::whisper::decode_threads();
    state.SetLabel(std::string(model.name) + ", " + std::to_string(seconds) + " s" +
                   (streamed ? " with long pauses, also streamed" : "") + ", " + std::to_string(threads) + " threads");
    const Speech& s = speech(seconds, streamed);
    if (s.samples.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    if (!QFile::exists(model.path)) {
        state.SkipWithError("the model was not made");
        return;
    }
    Engine* e = engine_for(index);
    if (e == nullptr) {
        state.SkipWithError("the recognition process did not become ready");
        return;
    }
    state.SetLabel(std::string(model.name) + ", " + std::to_string(seconds) + " s" +
                   (streamed ? " with long pauses, also streamed" : "") + ", " + std::to_string(threads) +
                   " threads, " + cpu_variant());
    const auto ours = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(e->transcribe(s.samples, QStringLiteral("ru"), 1.0, std::nullopt));
        return Millis(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> our_ms, stream_ms, native_ms, avx2_ms, over_native, over_avx2, loads;
    double parts = 0;
    bool ours_first = true;
    for (auto _ : state) {
        loads.push_back(load_average());
        double o = ours_first ? ours() : 0;
        const double native = reference_ms(BUILDS[0], model, s.wav, threads);
        const double avx2 = reference_ms(BUILDS[1], model, s.wav, threads);
        if (!ours_first) {
            o = ours();
        }
        if (native < 0 || avx2 < 0) {
            state.SkipWithError("a reference program failed (scripts/bench builds them)");
            return;
        }
        if (streamed) {
            auto stream = e->open_stream(QStringLiteral("ru"), 1.0, std::nullopt);
            QStringList texts;
            stream_ms.push_back(sayquill::bench::streamed_stop_to_text_ms(*stream, s.samples, texts));
            parts = static_cast<double>(texts.size());
        }
        ours_first = !ours_first;
        // Every round in the output, for a row whose median hides a disturbed round.
        std::fprintf(stderr, "%s, %d s: shipped %.0f ms, native %.0f ms, AVX2-only %.0f ms%s, load %.1f\n", model.name,
                     seconds, o, native, avx2,
                     streamed ? (", streamed " + std::to_string(std::lround(stream_ms.back())) + " ms").c_str() : "",
                     loads.back());
        our_ms.push_back(o);
        native_ms.push_back(native);
        avx2_ms.push_back(avx2);
        over_native.push_back(o / native);
        over_avx2.push_back(o / avx2);
        loads.push_back(load_average());
        state.SetIterationTime(o / 1000.0);
    }
    using sayquill::bench::median;
    state.counters["ours_ms"] = median(our_ms);
    state.counters["native_ms"] = median(native_ms);
    state.counters["avx2_ms"] = median(avx2_ms);
    state.counters["ours_over_native"] = median(over_native);
    state.counters["ours_over_avx2"] = median(over_avx2);
    state.counters["load_min"] = *std::min_element(loads.begin(), loads.end());
    state.counters["load_max"] = *std::max_element(loads.begin(), loads.end());
    state.counters["threads"] = threads;
    state.counters["seconds"] = static_cast<double>(s.samples.size()) / 16000.0;
    if (streamed) {
        state.counters["streamed_ms"] = median(stream_ms);
        state.counters["streamed_parts"] = parts;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The rounds of each row: SAYQUILL_BENCH_ROUNDS, 5 unless told (scripts/bench --quick: 3).
    const char* rounds_env = std::getenv("SAYQUILL_BENCH_ROUNDS");
    const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 5;
    for (std::int64_t m = 0; m < static_cast<std::int64_t>(MODELS.size()); ++m) {
        for (const std::int64_t seconds : {5, 10, 30}) {
            benchmark::RegisterBenchmark("BM_Build", BM_Build)
                ->Args({m, seconds, 0})
                ->Iterations(rounds)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("BM_Build", BM_Build)
            ->Args({m, 60, 1})
            ->Iterations(rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return sayquill::bench::run_with_shipped_vad(argc, argv, work_dir().path(), QStringLiteral(SAYQUILL_VAD_MODEL));
}
