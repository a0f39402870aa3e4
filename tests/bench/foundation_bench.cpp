// SPDX-License-Identifier: MIT
// Budgets of the foundation: one settings save (write, flush, atomic replace) and one log entry.
#include "app/log.h"
#include "config/config.h"
#include "config/keystore.h"

#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The save's own cost: the credential store already holds the (empty) key, as after the first save.
class InSync final : public sayquill::KeyStore {
  public:
    std::optional<QString> read() override { return QString(); }
    bool write(const QString& /*key*/) override { return true; }
};

void BM_save_default(benchmark::State& state) {
    QTemporaryDir dir;
    sayquill::Config cfg;
    cfg.path = dir.filePath(QStringLiteral("config.json"));
    InSync store;
    for (auto _ : state) {
        cfg.save(store);
    }
}
BENCHMARK(BM_save_default)->Unit(benchmark::kMicrosecond);

void BM_log_entry(benchmark::State& state) {
    QTemporaryDir dir;
    ::setenv("APPDATA", dir.path().toUtf8().constData(), 1);
    // The console echo is part of the cost, but it goes nowhere, as for the windowless application; the
    // benchmark's own report needs standard output back afterwards.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    for (auto _ : state) {
        sayquill::log(QStringLiteral("recorded 3.2 s (51200 samples)"));
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);
}
BENCHMARK(BM_log_entry)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
