// SPDX-License-Identifier: MIT
// The recorder's rules, fed block by block, and real recordings from the private PulseAudio microphone.
#include "audio/pulse_support.h"
#include "audio/recorder.h"
#include "support/scoped_env.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <string>
#include <thread>
#include <vector>

namespace sayquill {
namespace {

/// Counts opens and closes instead of opening a device; the test feeds blocks through a BlockFeed itself.
struct StreamCounts {
    int opened = 0;
    int closed = 0;
};

class CountingInput final : public AudioInput {
  public:
    explicit CountingInput(StreamCounts& counts) : counts_(counts) { ++counts_.opened; }
    ~CountingInput() override { ++counts_.closed; }
    CountingInput(const CountingInput&) = delete;
    CountingInput& operator=(const CountingInput&) = delete;

  private:
    StreamCounts& counts_;
};

InputOpener counting_opener(StreamCounts& counts) {
    return [&counts](std::optional<int>, BlockFeed) -> std::unique_ptr<AudioInput> {
        return std::make_unique<CountingInput>(counts);
    };
}

std::array<float, BLOCK> block_of(float value) {
    std::array<float, BLOCK> b{};
    b.fill(value);
    return b;
}

/// Each block fed carries its number (1, 2, ...) in every sample, so a recording tells which blocks it kept.
std::vector<int> block_numbers(const std::vector<float>& samples) {
    std::vector<int> numbers;
    for (std::size_t i = 0; i < samples.size(); i += BLOCK) {
        numbers.push_back(static_cast<int>(samples[i]));
    }
    return numbers;
}

struct ScriptCase {
    const char* name;
    double preroll_sec;
    double max_sec;
    bool always_on;
    /// f: feed one block, e: the stream ends on its own, s: start, S: stop, c: cancel
    const char* script;
    /// Block numbers of the last stop, or absent when it gave nothing.
    std::optional<std::vector<int>> last_stop;
    StreamCounts streams;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
    *os << c.name;
}

class RecorderScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(RecorderScriptTest, KeepsTheRightBlocks) {
    const ScriptCase& c = GetParam();
    StreamCounts counts;
    Recorder recorder(std::nullopt, c.preroll_sec, c.max_sec, c.always_on, counting_opener(counts));
    int fed = 0;
    std::optional<std::vector<float>> last;
    for (const char* op = c.script; *op != '\0'; ++op) {
        switch (*op) {
        case 'f': {
            const auto block = block_of(static_cast<float>(++fed));
            BlockFeed{recorder}(block);
            break;
        }
        case 's':
            recorder.start();
            break;
        case 'S':
            last = recorder.stop();
            break;
        case 'c':
            recorder.cancel();
            break;
        case 'e':
            BlockFeed{recorder}.ended(PortAudioError("Device unplugged"));
            break;
        default:
            break;
        }
    }
    if (c.last_stop) {
        ASSERT_TRUE(last.has_value());
        EXPECT_EQ(block_numbers(*last), *c.last_stop);
        EXPECT_EQ(last->size() % BLOCK, 0U);
    } else {
        EXPECT_FALSE(last.has_value());
    }
    EXPECT_EQ(counts.opened, c.streams.opened);
    EXPECT_EQ(counts.closed, c.streams.closed);
}

using Blocks = std::vector<int>;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Rules, RecorderScriptTest, testing::Values(
    ScriptCase{"RingOf7BlocksFor400ms", 0.4, 120, true, "ffffffffffsS", Blocks{4, 5, 6, 7, 8, 9, 10}, {1, 0}},
    ScriptCase{"RingOf1BlockWithoutPreroll", 0.0, 120, true, "fffsffS", Blocks{3, 4, 5}, {1, 0}},
    ScriptCase{"StartDuringRecordingChangesNothing", 0.4, 120, true, "ffsffsfS", Blocks{1, 2, 3, 4, 5}, {1, 0}},
    ScriptCase{"StopWithoutRecordingGivesNothingAndTouchesNoStream", 0.4, 120, false, "ffS", std::nullopt, {0, 0}},
    ScriptCase{"NoBlocksAndNoPrerollGiveNothing", 0.4, 120, true, "sS", std::nullopt, {1, 0}},
    // 0.1 s = 1,600 samples: room for two blocks; the pre-roll's seven are all kept all the same.
    ScriptCase{"CapKeepsPrerollBlocksAndDropsLaterOnes", 0.4, 0.1, true, "ffffffffsfffS", Blocks{2, 3, 4, 5, 6, 7, 8}, {1, 0}},
    ScriptCase{"CapCountsThePrerollBlock", 0.0, 0.1, true, "fsfffS", Blocks{1, 2}, {1, 0}},
    ScriptCase{"StopEmptiesThePreroll", 0.4, 120, true, "ffsSsS", std::nullopt, {1, 0}},
    ScriptCase{"NextPrerollHoldsOnlyBlocksAfterTheStop", 0.4, 120, true, "ffsfSfsS", Blocks{4}, {1, 0}},
    ScriptCase{"CancelKeepsThePreroll", 0.4, 120, true, "ffsffcsS", Blocks{1, 2}, {1, 0}},
    ScriptCase{"MicrophoneOpenOnlyWhileRecording", 0.4, 120, false, "sffSscsfS", Blocks{3}, {3, 3}},
    // A stream that ends on its own: the recording keeps its blocks, the dead stream is closed by the next
    // stop, cancel or start, and a start opens a new one without the pre-roll from before the end.
    ScriptCase{"EndWhileRecordingKeepsTheBlocksAndStopCloses", 0.4, 120, true, "ffsffeS", Blocks{1, 2, 3, 4}, {1, 1}},
    ScriptCase{"StartAfterAnEndOpensAgainWithoutTheOldPreroll", 0.4, 120, true, "ffesfS", Blocks{3}, {2, 1}},
    ScriptCase{"CancelAfterAnEndCloses", 0.4, 120, true, "sffecsfS", Blocks{3}, {2, 1}},
    ScriptCase{"EndOfAStreamOpenOnlyWhileRecording", 0.4, 120, false, "sffeSsfS", Blocks{3}, {2, 2}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(RecorderLevel, MeasuresTheLastThreeBlocksOfWhatIsCollecting) {
    StreamCounts counts;
    Recorder recorder(std::nullopt, 0.4, 120, true, counting_opener(counts));
    EXPECT_EQ(recorder.level(), 0.0F);
    for (const float v : {0.9F, 0.1F, 0.2F, 0.2F}) {
        BlockFeed{recorder}(block_of(v));
    }
    EXPECT_FLOAT_EQ(recorder.level(), std::sqrt((0.01F + 0.04F + 0.04F) / 3));
    recorder.start();
    EXPECT_FLOAT_EQ(recorder.level(), std::sqrt((0.01F + 0.04F + 0.04F) / 3)) << "before the first recorded block";
    BlockFeed{recorder}(block_of(-0.5F));
    EXPECT_FLOAT_EQ(recorder.level(), std::sqrt((0.04F + 0.04F + 0.25F) / 3));
    EXPECT_EQ(recorder.recorded_blocks(), 5U);
    EXPECT_EQ(recorder.preroll_capacity(), 7U);
}

TEST(RecorderSamplesSince, WhatTheStopWouldGiveFromAnySampleOnAndNothingOutsideARecording) {
    StreamCounts counts;
    Recorder recorder(std::nullopt, 0.0, 120, true, counting_opener(counts));
    BlockFeed{recorder}(block_of(0.1F)); // the pre-roll's block starts the recording
    EXPECT_TRUE(recorder.samples_since(0).empty()) << "no recording yet";
    recorder.start();
    BlockFeed{recorder}(block_of(0.2F));
    BlockFeed{recorder}(block_of(0.3F));
    const std::vector<float> all = recorder.samples_since(0);
    ASSERT_EQ(all.size(), 3 * BLOCK);
    EXPECT_EQ(all.front(), 0.1F);
    // From inside a block: exactly the tail of the whole.
    const std::vector<float> tail = recorder.samples_since(BLOCK + 100);
    EXPECT_EQ(tail, std::vector<float>(all.begin() + BLOCK + 100, all.end()));
    EXPECT_TRUE(recorder.samples_since(3 * BLOCK).empty());
    EXPECT_TRUE(recorder.samples_since(10 * BLOCK).empty());
    EXPECT_EQ(recorder.stop(), all);
    EXPECT_TRUE(recorder.samples_since(0).empty()) << "after the stop";
}

TEST(RecorderLevel, StaysConstantAfterTheCap) {
    StreamCounts counts;
    Recorder recorder(std::nullopt, 0.0, 0.1, true, counting_opener(counts));
    recorder.start();
    BlockFeed{recorder}(block_of(0.3F));
    BlockFeed{recorder}(block_of(0.4F));
    const float at_cap = recorder.level();
    BlockFeed{recorder}(block_of(1.0F));
    EXPECT_EQ(recorder.level(), at_cap);
    EXPECT_EQ(recorder.recorded_blocks(), 2U);
}

TEST(RecorderOpen, FailureToOpenFailsConstructionAndStart) {
    const InputOpener failing = [](std::optional<int>, BlockFeed) -> std::unique_ptr<AudioInput> {
        throw PortAudioError("Device unavailable");
    };
    EXPECT_THROW(Recorder(std::nullopt, 0.4, 120, true, failing), PortAudioError);
    Recorder lazy(std::nullopt, 0.4, 120, false, failing);
    EXPECT_THROW(lazy.start(), PortAudioError);
    EXPECT_FALSE(lazy.stop().has_value()) << "no recording began";
}

/// A stream with a thread of its own, as PortAudio's: once let go, it hands `blocks` numbered blocks, then ends
/// (and says so twice, which must be told once).
class EndingInput final : public AudioInput {
  public:
    EndingInput(BlockFeed feed, int blocks, const std::shared_future<void>& go)
        : thread_([feed, blocks, go] {
              go.wait();
              for (int i = 1; i <= blocks; ++i) {
                  feed(block_of(static_cast<float>(i)));
              }
              feed.ended(PortAudioError("Device unplugged"));
              feed.ended(PortAudioError("Device unplugged"));
          }) {}
    ~EndingInput() override { thread_.join(); }
    EndingInput(const EndingInput&) = delete;
    EndingInput& operator=(const EndingInput&) = delete;

  private:
    std::thread thread_;
};

TEST(RecorderStreamEnd, TheRecordingKeepsItsBlocksAndTheNextStartOpensANewStream) {
    for (const bool always_on : {true, false}) {
        SCOPED_TRACE(always_on ? "kept open" : "open while recording");
        std::promise<void> go;
        int opened = 0;
        // The first stream ends after five blocks; the next one hands what the test feeds.
        const InputOpener opener = [&](std::optional<int>, BlockFeed feed) -> std::unique_ptr<AudioInput> {
            if (opened++ == 0) {
                return std::make_unique<EndingInput>(feed, 5, go.get_future().share());
            }
            return std::make_unique<AudioInput>();
        };
        Recorder recorder(std::nullopt, 0.0, 120, always_on, opener);
        std::atomic<int> told{0};
        std::thread::id told_on;
        std::string why;
        recorder.on_stream_end([&](const PortAudioError& e) {
            told_on = std::this_thread::get_id();
            why = e.what();
            ++told;
        });
        recorder.start();
        go.set_value();
        ASSERT_TRUE(test::wait_until([&] { return told > 0; }, std::chrono::seconds(5)));
        EXPECT_NE(told_on, std::this_thread::get_id()) << "told on the stream's thread, not the owner's";
        EXPECT_EQ(why, "Device unplugged");
        EXPECT_FALSE(recorder.is_stream_open());
        EXPECT_EQ(recorder.recorded_blocks(), 5U) << "the recording goes on until it is stopped";

        const auto kept = recorder.stop();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(block_numbers(*kept), (std::vector<int>{1, 2, 3, 4, 5}));
        EXPECT_EQ(told, 1);

        recorder.start();
        EXPECT_EQ(opened, 2) << "a new stream";
        EXPECT_TRUE(recorder.is_stream_open());
        BlockFeed{recorder}(block_of(6.0F));
        const auto next = recorder.stop();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(block_numbers(*next), std::vector<int>{6});
    }
}

// Against the private PulseAudio server: `vmic` (the monitor of `micfeed`) is the default input.
double rms(std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) {
        sum += static_cast<double>(s) * s;
    }
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

/// Mono float samples and rate of a 16-bit PCM WAV file written by espeak-ng or sox.
struct Wav {
    int rate = 0;
    std::vector<float> samples;
};

Wav read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    std::memcpy(&wav.rate, bytes.data() + 24, 4);
    // Walk the chunks to "data": espeak-ng's header is not always the canonical 44 bytes.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::string(bytes.data() + at, 4) == "data") {
            const std::size_t end = std::min(bytes.size(), at + 8 + size);
            for (std::size_t i = at + 8; i + 1 < end; i += 2) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + i, 2);
                wav.samples.push_back(static_cast<float>(v) / 32768.0F);
            }
            break;
        }
        at += 8 + size;
    }
    return wav;
}

class MicrophoneTest : public testing::Test {
  protected:
    void SetUp() override {
        SAYQUILL_NEEDS_PULSE();
        dir = std::filesystem::path(testing::TempDir()) / ("sayquill-mic-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(MicrophoneTest, SpeechPlayedIntoTheFeedIsInTheRecording) {
    const auto speech = dir / "speech.wav";
    test::shell("espeak-ng -v ru -w '" + speech.string() + "' 'Проверка записи с микрофона, раз, два, три.'");
    const Wav played = read_wav(speech);
    ASSERT_GT(played.samples.size(), 10000U);

    Recorder recorder; // default input, pre-roll 0.4 s, kept open
    const auto started = std::chrono::steady_clock::now();
    recorder.start();
    test::Process paplay({"paplay", "-d", "micfeed", speech.string()});
    ASSERT_EQ(paplay.wait(std::chrono::seconds(30)), std::optional<int>(0));
    // The tail of the speech is still on its way through the server: wait for the silence after it.
    ASSERT_TRUE(test::wait_until([&] { return recorder.level() == 0.0F; }, std::chrono::seconds(3)));
    const auto stopped = std::chrono::steady_clock::now();
    const auto recording = recorder.stop();
    ASSERT_TRUE(recording.has_value());

    const double seconds = std::chrono::duration<double>(stopped - started).count();
    const double recorded_seconds = static_cast<double>(recording->size()) / SAMPLE_RATE;
    EXPECT_NEAR(recorded_seconds, seconds, 0.5) << "the pre-roll adds at most 0.448 s, the blocks in flight less";
    // Same energy per second of sound: silence around the speech adds no energy.
    const double played_energy =
        std::pow(rms(played.samples), 2) * static_cast<double>(played.samples.size()) / played.rate;
    const double recorded_energy = std::pow(rms(*recording), 2) * recorded_seconds;
    EXPECT_NEAR(recorded_energy / played_energy, 1.0, 0.1);
}

TEST_F(MicrophoneTest, PrerollHoldsSoundFromBeforeTheStart) {
    const auto tone = dir / "tone.wav";
    test::shell("sox -n -r 16000 -c 1 -b 16 '" + tone.string() + "' synth 3 sine 440 vol 0.5");
    Recorder recorder(std::nullopt, 0.4, 120, true);
    test::Process paplay({"paplay", "-d", "micfeed", tone.string()});
    // The last three blocks of the ring hold the tone once the level is that of the tone (0.5 / sqrt 2) while the
    // ring holds three blocks or more; with fewer, the level is that of the blocks there are.
    const double tone_rms = 0.5 / std::sqrt(2.0);
    ASSERT_TRUE(test::wait_until([&] { return recorder.preroll_blocks() >= 3 && recorder.level() >= 0.95 * tone_rms; },
                                 std::chrono::seconds(3)))
        << "the tone did not reach the microphone";
    recorder.start();
    const auto recording = recorder.stop();
    ASSERT_TRUE(recording.has_value());
    ASSERT_GE(recording->size(), 3 * BLOCK);
    // The seven blocks of the ring, and at most one that arrived between start and stop.
    EXPECT_LE(recording->size(), 8 * BLOCK);
    EXPECT_NEAR(rms(std::span<const float>(*recording).last(3 * BLOCK)), tone_rms, 0.02);
}

TEST_F(MicrophoneTest, StreamOpensAroundEachRecordingWhenNotKeptOpen) {
    Recorder recorder(std::nullopt, 0.4, 120, false);
    EXPECT_FALSE(recorder.is_stream_open());
    recorder.start();
    EXPECT_TRUE(recorder.is_stream_open());
    EXPECT_TRUE(test::wait_until([&] { return recorder.recorded_blocks() >= 2; }, std::chrono::seconds(3)));
    const auto recording = recorder.stop();
    EXPECT_FALSE(recorder.is_stream_open());
    ASSERT_TRUE(recording.has_value());
    EXPECT_GE(recording->size(), 2 * BLOCK);
}

// PortAudio's own end of a stream: its ALSA poll fails once the PulseAudio server it records from is gone.
TEST_F(MicrophoneTest, AStreamWhoseServerGoesAwayIsToldOnceAndTheNextStartOpensAnother) {
    // A server of this test's own, killed while the recorder records from it; the session's stays. Off the
    // session bus, whose PulseAudio name the session's server holds.
    const auto runtime = dir / "doomed";
    std::filesystem::create_directories(runtime / "home");
    const std::string socket = (runtime / "native").string();
    test::Process server({"sh", "-c", R"(exec "$0" "$@" >/dev/null 2>&1)", "pulseaudio", "-n", "--daemonize=no",
                          "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "-L",
                          "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                          "module-null-sink sink_name=doomed"},
                         {{"HOME", (runtime / "home").string()},
                          {"PULSE_RUNTIME_PATH", runtime.string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
    ASSERT_TRUE(test::wait_until(
        [&] { return std::system(("pactl -s unix:" + socket + " info >/dev/null 2>&1").c_str()) == 0; },
        std::chrono::seconds(10)));
    std::optional<test::ScopedEnv> doomed;
    doomed.emplace("PULSE_SERVER", "unix:" + socket);

    auto recorder = std::make_unique<Recorder>(std::nullopt, 0.0, 120, true);
    std::atomic<int> told{0};
    recorder->on_stream_end([&](const PortAudioError&) { ++told; });
    recorder->start();
    ASSERT_TRUE(test::wait_until([&] { return recorder->recorded_blocks() >= 3; }, std::chrono::seconds(5)));
    server.signal(SIGKILL);
    ASSERT_TRUE(server.wait(std::chrono::seconds(5)));
    ASSERT_TRUE(test::wait_until([&] { return told > 0; }, std::chrono::seconds(5))) << "the end was not told";
    EXPECT_FALSE(recorder->is_stream_open());
    const std::size_t kept = recorder->recorded_blocks();
    const auto recording = recorder->stop();
    ASSERT_TRUE(recording.has_value());
    EXPECT_EQ(recording->size(), kept * BLOCK);

    // The session's server again: the next start opens a stream there; stopping and closing it are not ends.
    doomed.reset();
    recorder->start();
    EXPECT_TRUE(recorder->is_stream_open());
    EXPECT_TRUE(test::wait_until([&] { return recorder->recorded_blocks() >= 2; }, std::chrono::seconds(5)));
    EXPECT_TRUE(recorder->stop().has_value());
    recorder.reset();
    EXPECT_EQ(told, 1);
}

TEST_F(MicrophoneTest, DevicesCarryTheirIndexInTheFullList) {
    const auto devices = input_devices();
    ASSERT_FALSE(devices.empty());
    ASSERT_EQ(Pa_Initialize(), paNoError);
    bool has_pulse = false;
    for (const auto& [index, name] : devices) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(name, info->name);
        EXPECT_GT(info->maxInputChannels, 0);
        has_pulse = has_pulse || name == "pulse";
    }
    Pa_Terminate();
    EXPECT_TRUE(has_pulse);
}

// PortAudio's probing made ALSA and JACK print ~65 lines to stderr, into users' terminals and our console echo.
TEST(PortAudioSessionTest, InitialisesWithoutNoiseOnStderr) {
    const auto captured = std::filesystem::path(testing::TempDir()) / ("stderr-" + std::to_string(::getpid()));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    {
        const platform::PortAudioSession session; // the first in this process: Pa_Initialize runs
        EXPECT_FALSE(input_devices().empty());
    }
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(captured);
    const std::string noise((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(captured);
    EXPECT_EQ(noise, "");
}

TEST_F(MicrophoneTest, AMissingDeviceFailsWithPortAudiosMessage) {
    try {
        Recorder recorder(9999);
        FAIL() << "opened a device that does not exist";
    } catch (const PortAudioError& e) {
        EXPECT_STREQ(e.what(), Pa_GetErrorText(paInvalidDevice));
    }
}

} // namespace
} // namespace sayquill
