// SPDX-License-Identifier: MIT
// The hook's mouse-move path and the building of typing records.
#include "inserter/inserter.h"
#include "shortcuts/hotkeys.h"

#include <benchmark/benchmark.h>

namespace sayquill {
namespace {

Bindings defaults() {
    return {{QStringLiteral("dictate"), Shortcut::mouse(QStringLiteral("x2"))},
            {QStringLiteral("enabled"),
             Shortcut::keys(QStringLiteral("d"), {QStringLiteral("ctrl"), QStringLiteral("alt")})}};
}

void mouse_move(benchmark::State& state) {
    HotkeyManager manager(
        defaults(), [](const QString&) {}, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.mouse_event(platform::HookButton::Other, false));
    }
}
BENCHMARK(mouse_move);

void unbound_button(benchmark::State& state) {
    HotkeyManager manager(
        defaults(), [](const QString&) {}, nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.mouse_event(platform::HookButton::X1, true));
    }
}
BENCHMARK(unbound_button);

void thousand_cyrillic_records(benchmark::State& state) {
    const QString text(1000, QChar(0x0436));
    for (auto _ : state) {
        benchmark::DoNotOptimize(inserter::_batches(text));
    }
}
BENCHMARK(thousand_cyrillic_records);

} // namespace
} // namespace sayquill

BENCHMARK_MAIN();
