// SPDX-License-Identifier: MIT
// What the recognition benchmarks share: a robust middle figure, 16-bit WAV samples, and the start-up that points
// the program at the shipped voice-activity model.
#pragma once

#include "speech/engine.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <thread>
#include <vector>

namespace sayquill::bench {

/// The median: on a shared machine one slow turn moves a mean, not this.
inline double median(std::vector<double> v) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

/// The samples of a 16-bit mono WAV file (everything after its "data" tag); empty when it cannot be read.
inline std::vector<float> read_wav16(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = f.readAll();
    std::vector<float> out;
    for (qsizetype i = bytes.indexOf("data") + 8; i + 1 < bytes.size(); i += 2) {
        const auto v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i])) |
                                      static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        out.push_back(static_cast<float>(v) / 32768.0f);
    }
    return out;
}

/// The processing time a program of whisper.cpp printed among its timings (`err`, its standard error): its total
/// time minus its load time, in milliseconds; negative when either is missing.
inline double printed_processing_ms(const QString& err) {
    static const QRegularExpression load(QStringLiteral("load time =\\s*([0-9.]+) ms"));
    static const QRegularExpression total(QStringLiteral("total time =\\s*([0-9.]+) ms"));
    const auto l = load.match(err);
    const auto t = total.match(err);
    if (!l.hasMatch() || !t.hasMatch()) {
        return -1;
    }
    return t.captured(1).toDouble() - l.captured(1).toDouble();
}

/// Sends `all` on `stream` as the microphone delivers it (a quarter second every quarter second, the last bit at
/// the stop) and gives the stop → text in milliseconds, the parts' texts in `texts`.
inline double streamed_stop_to_text_ms(engine::Stream& stream, std::span<const float> all, QStringList& texts) {
    constexpr std::size_t BLOCK = 4000;
    auto next = std::chrono::steady_clock::now();
    std::size_t at = 0;
    for (; at + BLOCK < all.size(); at += BLOCK) {
        stream.append(all.subspan(at, BLOCK));
        next += std::chrono::milliseconds(250);
        std::this_thread::sleep_until(next);
    }
    const auto t0 = std::chrono::steady_clock::now();
    texts = stream.finish(all.subspan(at));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

/// Runs the benchmarks with `vad_model` in a models folder below `work` (never the user's cache), also under the
/// name a build that looks for it in the models folder would use.
inline int run_with_shipped_vad(int argc, char** argv, const QString& work, const QString& vad_model) {
    const QString models = QDir(work).filePath(QStringLiteral("models"));
    QDir().mkpath(models);
    QFile::copy(vad_model, models + QStringLiteral("/ggml-silero-v5.1.2.bin"));
    ::setenv("SAYQUILL_MODELS_DIR", models.toLocal8Bit().constData(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace sayquill::bench
