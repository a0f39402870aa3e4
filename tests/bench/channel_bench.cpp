// SPDX-License-Identifier: MIT
// 120 s of samples across the authenticated channel, one way: encode, send, receive, decode.
#include "speech/channel.h"

#include <benchmark/benchmark.h>

#include <future>

namespace {

using namespace sayquill::channel;
using namespace std::chrono_literals;

void BM_ChannelOneWay120s(benchmark::State& state) {
    const QByteArray key = QByteArray::fromStdString(new_key_text());
    auto listener = sayquill::platform::listen_channel(new_channel_name());
    auto raw_client = sayquill::platform::connect_channel(listener->address(), Clock::now() + 5s);
    auto raw_server = listener->accept(Clock::now() + 5s, nullptr);
    auto pending = std::async(std::launch::async, [&] {
        return Channel::authenticate_as_client(std::move(raw_client), key, Clock::now() + 5s);
    });
    auto server = Channel::authenticate_as_server(std::move(raw_server), key, Clock::now() + 5s);
    auto client = pending.get();

    const Message m{"transcribe", 1, {std::vector<float>(120 * 16000, 0.25f), QStringLiteral("ru"), 1.0, QStringList{}}};
    for (auto _ : state) {
        auto got = std::async(std::launch::async, [&] { return server->receive(Clock::now() + 30s); });
        client->send(m, Clock::now() + 30s);
        auto received = got.get();
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 120 * 16000 * 4);
}
BENCHMARK(BM_ChannelOneWay120s)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
