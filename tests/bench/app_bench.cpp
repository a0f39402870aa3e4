// SPDX-License-Identifier: MIT
// Budgets of the application as a whole: the controller's own share of stop press → text typed (recognition
// excluded), start of the program → tray icon shown, and the program's memory while idle without a model.
// Needs a display (and for the start-up figures a tray host such as trayer); scripts/bench provides them.
#include "app/application.h"
#include "app/sayquill_app.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace sayquill;
using Clock = std::chrono::steady_clock;

// A spoken Russian sentence as 16 kHz samples, made once with espeak-ng and sox.
std::vector<float> speech_samples() {
    // Made on the first call and then copied out to callers. A failure is remembered too, as an
    // empty vector.
    static const std::vector<float> samples = [] {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("speech.wav"));
        const QString raw = dir.filePath(QStringLiteral("speech.raw"));
        const std::string make = "espeak-ng -v ru -w '" + wav.toStdString() +
                                 "' 'Проверка диктовки, раз, два, три.' && sox '" + wav.toStdString() +
                                 "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.toStdString() + "'";
        std::vector<float> out;
        // The shell's && makes the status non-zero if either tool fails or is missing.
        if (std::system(make.c_str()) != 0) {
            return out;
        }
        QFile file(raw);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // The division drops an incomplete last sample: 10 bytes give 2 floats. The file must
            // be read before the lambda returns, since that deletes the temporary folder.
            out.resize(static_cast<std::size_t>(bytes.size()) / sizeof(float));
            std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
        }
        return out;
    }();
    return samples;
}

// No device: the benchmark hands the recorder its blocks.
std::unique_ptr<Recorder> fed_recorder(std::optional<int> device, double preroll, double max_sec, bool always_on) {
    // The factory ignores the BlockFeed it is given and returns a bare AudioInput, so samples
    // arrive only through the benchmark's own calls.
    return std::make_unique<Recorder>(device, preroll, max_sec, always_on,
                                      [](std::optional<int>, BlockFeed) { return std::make_unique<AudioInput>(); });
}

// Times a whole stop-to-idle pass, then the engine alone on the same samples, and reports the
// difference: 900 ms against 860 ms counts as 40 ms.
void BM_stop_to_typed_overhead(benchmark::State& state) {
    const std::vector<float> speech = speech_samples();
    if (speech.empty()) {
        state.SkipWithError("espeak-ng or sox is missing");
        return;
    }
    QTemporaryDir home;
    // Set before config_path() and the application are used, so that settings go to a temporary
    // folder and not to the user's own.
    qputenv("APPDATA", home.path().toUtf8());
    qputenv("SAYQUILL_MODELS_DIR", SAYQUILL_WHISPER_FIXTURES); // the voice-activity model
    Config config;
    config.path = config_path();
    config.model = QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin");
    config.device = QStringLiteral("cpu");
    // Sounds and ducking would add work of their own and touch the desktop's volume. Keeping the
    // model loaded keeps a reload out of the timed passes.
    config.sound_effects = false;
    config.duck_playback = false;
    config.unload_when_idle = false;
    config.preroll = false;
    AppOptions options;
    options.engine.executable = SAYQUILL_EXECUTABLE;
    options.start_hooks = false;
    options.make_recorder = fed_recorder;
    SayquillApp app(config, options);
    // Waiting this way keeps the Qt event loop running, which a plain sleep would not.
    if (!QTest::qWaitFor([&] { return app.engine().ready(); }, 60000)) {
        state.SkipWithError("the tiny model did not load");
        return;
    }
    std::vector<float> recorded;
    for (auto _ : state) {
        // The same action starts and stops a dictation, so each iteration must send it twice and
        // begin from idle.
        emit app.bridge().action(QStringLiteral("dictate"));
        std::array<float, BLOCK> block{};
        // Only whole blocks are fed; a shorter tail is left out. They go in without real-time
        // pauses, and before the clock starts.
        for (std::size_t at = 0; at + BLOCK <= speech.size(); at += BLOCK) {
            std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(at), BLOCK, block.begin());
            BlockFeed{*app.recorder()}(block);
        }
        const auto pressed = Clock::now();
        emit app.bridge().action(QStringLiteral("dictate"));
        (void)QTest::qWaitFor([&] { return app.controller().state() == DictationState::Idle; }, 60000);
        const auto typed = Clock::now();
        // The same samples through the engine alone: what the controller adds is the difference.
        const std::size_t whole = speech.size() / BLOCK * BLOCK;
        // The length is rounded down to whole blocks as in the feeding loop, so both recognitions
        // get equally many samples.
        const auto began = Clock::now();
        benchmark::DoNotOptimize(
            app.engine().transcribe(std::span(speech.data(), whole), QStringLiteral("ru"), 4.0, {}));
        const auto recognised = Clock::now();
        const std::chrono::duration<double> overhead = (typed - pressed) - (recognised - began);
        // The two recognitions vary from run to run, so the difference can fall below zero: 500 ms
        // against 503 ms is reported as 0.
        state.SetIterationTime(std::max(overhead.count(), 0.0));
    }
}
// Manual time is needed because an iteration also contains the feeding and the second recognition.
// The fixed count stops the library from adding iterations until such small times reach its
// minimum.
BENCHMARK(BM_stop_to_typed_overhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

/// Resident memory of a process in kB, from /proc.
long rss_kb(qint64 pid) {
    // Reads word by word, so the number follows its label whatever the spacing: "VmRSS: 51200 kB"
    // gives 51200. The result is -1 if the process is gone or has no such field.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word) {
        if (word == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}

void BM_start_to_tray_and_idle_rss(benchmark::State& state) {
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
        state.SkipWithError("no tray host (trayer) to embed the icon");
        return;
    }
    QProcess tray_host;
    tray_host.start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                     QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
                     QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--height"),
                     QStringLiteral("32")});
    // Gives the tray host time to take over the tray before the first program looks for one.
    QTest::qWait(500);
    long rss = 0;
    for (auto _ : state) {
        QTemporaryDir home;
        // A settings file of a second run: no window opens at start.
        QDir(home.path()).mkpath(QStringLiteral("Sayquill"));
        QFile settings(home.filePath(QStringLiteral("Sayquill/config.json")));
        (void)settings.open(QIODevice::WriteOnly);
        settings.write("{}");
        settings.close();
        QProcess app;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The changed environment goes to the child alone. The xcb platform makes it an X11
        // client, as the tray host is.
        env.insert(QStringLiteral("APPDATA"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        app.setProcessEnvironment(env);
        const auto began = Clock::now();
        app.start(QStringLiteral(SAYQUILL_EXECUTABLE), {});
        QByteArray out;
        (void)QTest::qWaitFor(
            [&] {
                // Blocks for 5 ms at most, then returns to the event loop. Output is collected in
                // out because the marker may arrive split over two reads.
                app.waitForReadyRead(5);
                out += app.readAllStandardOutput();
                return out.contains("[sayquill] started");
            },
            20000);
        const auto started = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(started - began).count());
        QTest::qWait(2000); // settled: threads started, nothing loaded
        // Read after the iteration's time is set, so the two seconds of settling are not counted.
        // Each iteration overwrites the value, and the counter shows the last one.
        rss = rss_kb(app.processId());
        app.terminate();
        // Waits for the program to end before the next iteration starts another and before its
        // settings folder is deleted.
        app.waitForFinished(5000);
    }
    // From kB to MB: 51200 becomes 50.
    state.counters["rss_mb"] = static_cast<double>(rss) / 1024.0;
    tray_host.terminate();
    tray_host.waitForFinished(3000);
}
BENCHMARK(BM_start_to_tray_and_idle_rss)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // The application object must exist before any benchmark runs, since they wait on the Qt event
    // loop. That is why there is a main here and not the library's own.
    GuardedApplication qt(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
