// SPDX-License-Identifier: MIT
// Recognition at real model sizes: models of the base and small shapes (generated and quantized to q8_0, the CPU's
// compute type; decoding ends after a short text), espeak-ng Russian speech of 5 s and 30 s, the shipped voice-activity
// model.
// - Stop → text: the engine's transcription of a loaded model (channel, worker process, whisper_full), against
//   whisper-cli from the same source on the same file and settings (its own printed time without the load),
//   taking turns; the median of the pairs and the real-time factor (processing time over audio time).
// - Threads: whisper-cli's processing time with one thread per core and with one thread fewer, on a quiet
//   machine and with one core kept busy by another process.
#include "bench_support.h"
#include "speech/engine.h"
#include "speech/whisper_model.h"
#include "support/whisper_cli_args.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::duration<double, std::milli>;

const std::array<const char*, 4> MODELS{"base-q8_0", "small-q8_0", "base-f16", "small-f16"};

QString model_path(int i) {
    return QStringLiteral(SAYQUILL_BENCH_MODELS "/%1.bin")
        .arg(QString::fromLatin1(MODELS[static_cast<std::size_t>(i)]));
}

QTemporaryDir& work_dir() {
    static QTemporaryDir dir;
    return dir;
}

// espeak-ng Russian at 16 kHz mono, `seconds` long (the text repeated), as a 16-bit WAV whisper-cli reads as is.
QString speech_file(int seconds) {
    QString wav = work_dir().filePath(QStringLiteral("speech-%1s.wav").arg(seconds));
    if (QFile::exists(wav)) {
        return wav;
    }
    const QString raw = work_dir().filePath(QStringLiteral("raw.wav"));
    const std::string text = "Сегодня мы обсуждаем план работы на следующую неделю. Каждый говорит по очереди, "
                             "а потом мы записываем решения и расходимся по своим делам.";
    const std::string make = "espeak-ng -v ru -w '" + raw.toStdString() + "' '" + text + "' && sox '" +
                             raw.toStdString() + "' -r 16000 -c 1 -b 16 '" + wav.toStdString() + "' repeat 20 trim 0 " +
                             std::to_string(seconds);
    if (std::system(make.c_str()) != 0) {
        return {};
    }
    return wav;
}

int hardware_threads() {
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// whisper-cli with the worker's settings; its processing time (total minus load, from its own timings), or a
// negative number when it fails.
double whisper_cli_ms(const QString& model, const QString& wav, int threads,
                      const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SAYQUILL_WHISPER_CLI),
            QStringList{QStringLiteral("-m"), model, QStringLiteral("-f"), wav, QStringLiteral("-l"),
                        QStringLiteral("ru"), QStringLiteral("-bs"), QStringLiteral("5"), QStringLiteral("-t"),
                        QString::number(threads), QStringLiteral("-ng")} +
                sayquill::test::whisper_cli_filter_args(QStringLiteral(SAYQUILL_VAD_MODEL)));
    if (!p.waitForFinished(600000) || p.exitCode() != 0) {
        return -1;
    }
    return sayquill::bench::printed_processing_ms(QString::fromUtf8(p.readAllStandardError()));
}

sayquill::engine::EngineOptions options() {
    sayquill::engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    o.load_timeout = 600s;
    o.call_timeout = 600s;
    return o;
}

bool load(sayquill::engine::Engine& e, const QString& model) {
    std::mutex m;
    std::condition_variable cv;
    e.ensure_loaded(model, QStringLiteral("cpu"), [&] { cv.notify_all(); });
    std::unique_lock l(m);
    const auto until = std::chrono::steady_clock::now() + 600s;
    while (!e.ready() && std::chrono::steady_clock::now() < until) {
        cv.wait_for(l, 200ms);
        if (e.status().state == sayquill::engine::EngineState::Failed) {
            return false;
        }
    }
    return e.ready();
}

// Arguments: model index, seconds of speech.
void BM_StopToText(benchmark::State& state) {
    const QString model = model_path(static_cast<int>(state.range(0)));
    const int seconds = static_cast<int>(state.range(1));
    state.SetLabel(QStringLiteral("%1, %2 s")
                       .arg(QString::fromLatin1(MODELS[static_cast<std::size_t>(state.range(0))]))
                       .arg(seconds)
                       .toStdString());
    const QString wav = speech_file(seconds);
    const auto samples = sayquill::bench::read_wav16(wav);
    if (samples.empty()) {
        state.SkipWithError("espeak-ng or sox failed");
        return;
    }
    sayquill::engine::Engine e(nullptr, options());
    if (!load(e, model)) {
        state.SkipWithError(("the worker did not become ready: " + e.status().message.toStdString()).c_str());
        return;
    }
    const auto ours = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(e.transcribe(samples, QStringLiteral("ru"), 1.0, std::nullopt));
        return Millis(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> our_ms, cli_ms, ratios;
    bool theirs_first = true;
    for (auto _ : state) {
        const double t = theirs_first ? whisper_cli_ms(model, wav, hardware_threads()) : 0.0;
        const double o = ours();
        const double theirs = theirs_first ? t : whisper_cli_ms(model, wav, hardware_threads());
        theirs_first = !theirs_first;
        if (theirs < 0) {
            state.SkipWithError("whisper-cli failed");
            return;
        }
        our_ms.push_back(o);
        cli_ms.push_back(theirs);
        ratios.push_back(o / theirs);
        state.SetIterationTime(o / 1000.0);
    }
    state.counters["engine_ms"] = sayquill::bench::median(our_ms);
    state.counters["whisper_cli_ms"] = sayquill::bench::median(cli_ms);
    state.counters["ratio_median"] = sayquill::bench::median(ratios);
    state.counters["rtf"] = sayquill::bench::median(our_ms) / (1000.0 * seconds);
}
BENCHMARK(BM_StopToText)->ArgsProduct({{0, 1}, {5, 30}})->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Arguments: model index; variant (0: one thread per hardware thread, 1: one thread fewer, 2: one per hardware
// thread with OpenMP's threads sleeping at once when they wait, OMP_WAIT_POLICY=PASSIVE, 3: one per hardware thread
// with the program's short spin, GOMP_SPINCOUNT); busy (1: `yes` keeps a core busy meanwhile).
void BM_Threads(benchmark::State& state) {
    const QString model = model_path(static_cast<int>(state.range(0)));
    const int variant = static_cast<int>(state.range(1));
    const int threads = std::max(1, hardware_threads() - (variant == 1 ? 1 : 0));
    const bool busy = state.range(2) != 0;
    state.SetLabel(QStringLiteral("%1, %2 threads%3, %4")
                       .arg(QString::fromLatin1(MODELS[static_cast<std::size_t>(state.range(0))]))
                       .arg(threads)
                       .arg(variant == 2   ? QStringLiteral(" passive")
                            : variant == 3 ? QStringLiteral(" short spin")
                                           : QString())
                       .arg(busy ? QStringLiteral("one core busy") : QStringLiteral("quiet"))
                       .toStdString());
    const QString wav = speech_file(5);
    QProcess hog;
    if (busy) {
        hog.setStandardOutputFile(QProcess::nullDevice());
        hog.start(QStringLiteral("yes"), {});
        hog.waitForStarted();
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("OMP_WAIT_POLICY"));
    env.remove(QStringLiteral("GOMP_SPINCOUNT"));
    if (variant == 2) {
        env.insert(QStringLiteral("OMP_WAIT_POLICY"), QStringLiteral("PASSIVE"));
    } else if (variant == 3) {
        env.insert(QStringLiteral("GOMP_SPINCOUNT"), QString::fromLatin1(sayquill::whisper::SPIN_COUNT));
    }
    std::vector<double> ms;
    for (auto _ : state) {
        const double t = whisper_cli_ms(model, wav, threads, env);
        if (t < 0) {
            state.SkipWithError("whisper-cli failed");
            break;
        }
        ms.push_back(t);
        state.SetIterationTime(t / 1000.0);
    }
    if (busy) {
        hog.kill();
        hog.waitForFinished();
    }
    state.counters["median_ms"] = sayquill::bench::median(ms);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Threads)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return sayquill::bench::run_with_shipped_vad(argc, argv, work_dir().path(), QStringLiteral(SAYQUILL_VAD_MODEL));
}
