// SPDX-License-Identifier: MIT
// What the recognition benchmarks share: a robust middle figure, 16-bit WAV samples, and the start-up that points
// the program at the shipped voice-activity model.
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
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
