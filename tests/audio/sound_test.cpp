// SPDX-License-Identifier: MIT
// Cue images to the bit, their playback, and ducking against the private PulseAudio server.
#include "audio/pulse_support.h"
#include "audio/sound.h"
#include "platform/crash.h"
#include "support/scoped_env.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sayquill::sound {
namespace {

using test::set_sink_volume_raw;
using test::sink_volume_raw;

// Joins two little-endian bytes behind the 44-byte header. The step through uint16_t and then
// int16_t recovers the sign: bytes FE FF give 0xFFFE, which reads as -2 and not 65534. There is no
// bounds check, so callers check the image's size first.
int sample_at(std::span<const std::uint8_t> image, std::size_t i) {
    const auto lo = image[44 + 2 * i];
    const auto hi = image[44 + 2 * i + 1];
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
}

struct CueCase {
    const char* name;
    std::size_t samples;
    std::vector<std::uint8_t> header;
    std::vector<int> first_five;
};

// GoogleTest finds this overload by the argument's type and prints the cue's name in failures
// instead of a dump of the struct.
void PrintTo(const CueCase& c, std::ostream* os) {
    *os << c.name;
}

class CueTest : public testing::TestWithParam<CueCase> {};

TEST_P(CueTest, ImageIsBitExact) {
    const CueCase& c = GetParam();
    const std::span<const std::uint8_t> image = cue_image(c.name);
    // A fatal check, because the loops below index by c.samples and would run past a shorter
    // image. For "start" it asks for 44 + 2 * 3307 = 6658 bytes.
    ASSERT_EQ(image.size(), 44 + 2 * c.samples);
    EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 44), c.header);
    for (std::size_t i = 0; i < c.first_five.size(); ++i) {
        EXPECT_EQ(sample_at(image, i), c.first_five[i]) << "sample " << i;
    }
    int peak = 0;
    for (std::size_t i = 0; i < c.samples; ++i) {
        peak = std::max(peak, std::abs(sample_at(image, i)));
    }
    // Together the two bounds hold the loudest sample between half of VOLUME and VOLUME itself, so
    // both an overshoot and a much too quiet tone fail.
    EXPECT_LE(peak, static_cast<int>(32767 * VOLUME));
    EXPECT_GT(peak, static_cast<int>(32767 * VOLUME * 0.5));
    // The tone fades out rather than stopping with a click.
    const int last = std::abs(sample_at(image, c.samples - 1));
    // At most 1.5 % of the peak, in integer arithmetic that rounds down: a peak of 6000 allows a
    // last sample of 90.
    EXPECT_LE(last, peak * 15 / 1000);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cues, CueTest, testing::Values(
    CueCase{"start", 3307,
            {'R', 'I', 'F', 'F', 0xFA, 0x19, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
             0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0xD6, 0x19, 0, 0},
            {0, 1, 4, 10, 17}},
    CueCase{"stop", 3748,
            {'R', 'I', 'F', 'F', 0x6C, 0x1D, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
             0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0x48, 0x1D, 0, 0},
            {0, 0, 3, 7, 13}}),
    [](const testing::TestParamInfo<CueCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Cue, UnknownNameHasNoImage) {
    EXPECT_TRUE(cue_image("click").empty());
    EXPECT_TRUE(cue_image("").empty());
}

TEST(Cue, ToneOfTheTableIsTheImage) {
    const auto image = cue_image("stop");
    // The frequency and length must be the ones behind "stop". 0.085 s at 44100 Hz is 3748.5
    // samples, and the image holds 3748.
    EXPECT_EQ(_tone(261.6, 0.085), std::vector<std::uint8_t>(image.begin(), image.end()));
}

int peak_of(std::span<const std::int16_t> samples) {
    int peak = 0;
    for (const std::int16_t v : samples) {
        // Widening to int first matters for -32768, whose absolute value does not fit in 16 bits.
        // An empty span gives 0.
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    return peak;
}

// Reads the samples in the host's byte order, unlike sample_at. The image must not be empty, or
// the subtraction of 44 would wrap around.
int stop_cue_peak() {
    return peak_of(std::span(reinterpret_cast<const std::int16_t*>(cue_image("stop").data() + 44),
                             (cue_image("stop").size() - 44) / 2));
}

TEST(CuePlayback, CuesReachTheSpeaker) {
    SAYQUILL_NEEDS_PULSE();
    test::SourceCapture speaker("vspeaker.monitor", 44100);
    // More than 0.1 s of samples must arrive before anything is played, so a dead capture fails
    // here and is not mistaken for a missing cue.
    ASSERT_TRUE(speaker.wait_for([](auto s) { return s.size() > 4410; }, std::chrono::seconds(5)))
        << "the speaker's monitor gave nothing";
    const int image_peak = stop_cue_peak();
    // Played to the end on this thread, then once more without waiting. The path through ALSA's pulse plugin
    // arrives about 6 dB lower than paplay does; the test asks for the cue, not for that path's gain.
    _play(cue_image("stop"));
    int heard = 0;
    // A loss of 6 dB halves the amplitude, so about 50 % of the image's peak is expected and 30 %
    // leaves some margin. The predicate stores each peak in heard, which lets the failure message
    // show the last one seen.
    EXPECT_TRUE(
        speaker.wait_for([&](auto s) { return (heard = peak_of(s)) > image_peak * 3 / 10; }, std::chrono::seconds(5)))
        << "the stop cue did not reach the speaker: peak " << heard << " of " << image_peak;
    const std::size_t before = speaker.size();
    beep("start");
    EXPECT_TRUE(speaker.wait_for([&](auto s) { return peak_of(s.subspan(before)) > image_peak * 3 / 10; },
                                 std::chrono::seconds(5)))
        << "the start cue did not reach the speaker";
}

// A known cue reaches the speaker's monitor 0.14-0.16 s after beep() here; a second of its samples is ample.
TEST(CuePlayback, AnUnknownNamePlaysNothing) {
    SAYQUILL_NEEDS_PULSE();
    test::SourceCapture speaker("vspeaker.monitor", 44100);
    ASSERT_TRUE(speaker.wait_for([](auto s) { return s.size() > 4410; }, std::chrono::seconds(5)))
        << "the speaker's monitor gave nothing";
    const std::size_t before = speaker.size();
    beep("click");
    int heard = 0;
    // The predicate turns true only after a further 44100 samples, however quiet they are, so the
    // check below judges a full second and not the first moment of silence.
    ASSERT_TRUE(speaker.wait_for(
        [&](auto s) {
            heard = peak_of(s.subspan(before));
            return s.size() >= before + 44100;
        },
        std::chrono::seconds(5)))
        << "the speaker's monitor stopped giving samples";
    // The same 30 % threshold that counts as heard in the test above, so noise below it is
    // accepted.
    EXPECT_LE(heard, stop_cue_peak() * 3 / 10) << "an unknown cue name played something";
}

// Ducking against the real server: the default sink is `vspeaker`, set to 0.8 before each test.
class DuckingTest : public testing::Test {
  protected:
    static constexpr int EIGHTY_PERCENT = 52429; // round(0.8 * 65536)

    void SetUp() override {
        SAYQUILL_NEEDS_PULSE();
        set_sink_volume_raw("vspeaker", EIGHTY_PERCENT);
    }
    void TearDown() override {
        unduck();
        if (std::getenv("PULSE_SERVER") != nullptr) {
            test::shell("pactl set-default-sink vspeaker");
        }
    }
    LogFn collect() {
        return [this](const QString& line) { lines.push_back(line.toStdString()); };
    }
    /// A server address where nothing listens.
    static std::string no_server() {
        return "unix:" + (std::filesystem::path(testing::TempDir()) / "no-pulse-here" / "native").string();
    }
    std::vector<std::string> lines;
};

TEST_F(DuckingTest, LowersToAFractionAndRestoresExactly) {
    duck(0.1, collect());
    EXPECT_NEAR(sink_volume_raw("vspeaker"), 5243, 1); // 0.08
    unduck(collect());
    EXPECT_EQ(sink_volume_raw("vspeaker"), EIGHTY_PERCENT);
    EXPECT_TRUE(lines.empty());
}

TEST_F(DuckingTest, SecondDuckChangesNothingAndOneUnduckUndoesBoth) {
    duck(0.1, collect());
    duck(0.5, collect());
    EXPECT_NEAR(sink_volume_raw("vspeaker"), 5243, 1);
    unduck(collect());
    EXPECT_EQ(sink_volume_raw("vspeaker"), EIGHTY_PERCENT);
    unduck(collect());
    EXPECT_EQ(sink_volume_raw("vspeaker"), EIGHTY_PERCENT);
    EXPECT_TRUE(lines.empty());
}

TEST_F(DuckingTest, UnduckWithoutDuckLeavesTheVolumeAndLogsNothing) {
    set_sink_volume_raw("vspeaker", 30000);
    unduck(collect());
    EXPECT_EQ(sink_volume_raw("vspeaker"), 30000);
    EXPECT_TRUE(lines.empty());
}

// What is saved is a level and not a device: micfeed receives the 52429 read from vspeaker, while
// vspeaker stays lowered. Starting micfeed at 65536 proves that the value was written.
TEST_F(DuckingTest, RestoresOnTheDeviceThatIsDefaultAtUnduck) {
    set_sink_volume_raw("micfeed", 65536);
    duck(0.1, collect());
    test::shell("pactl set-default-sink micfeed");
    unduck(collect());
    EXPECT_EQ(sink_volume_raw("micfeed"), EIGHTY_PERCENT);
    EXPECT_NEAR(sink_volume_raw("vspeaker"), 5243, 1);
    // SetUp resets only vspeaker, so this sink has to be put back here.
    set_sink_volume_raw("micfeed", 65536);
}

TEST_F(DuckingTest, WithoutAServerNothingIsDuckedAndTheKindIsLogged) {
    {
        const test::ScopedEnv away("PULSE_SERVER", no_server());
        duck(0.1, collect());
    }
    EXPECT_EQ(lines, std::vector<std::string>{"ducking unavailable: VolumeError"});
    EXPECT_EQ(sink_volume_raw("vspeaker"), EIGHTY_PERCENT);
    lines.clear();
    unduck(collect()); // nothing was saved
    EXPECT_TRUE(lines.empty());
}

TEST_F(DuckingTest, FailedRestoreIsLoggedAndNotRetried) {
    duck(0.1, collect());
    {
        const test::ScopedEnv away("PULSE_SERVER", no_server());
        unduck(collect());
    }
    EXPECT_EQ(lines, std::vector<std::string>{"restoring volume failed: VolumeError"});
    lines.clear();
    unduck(collect());
    EXPECT_TRUE(lines.empty());
    EXPECT_NEAR(sink_volume_raw("vspeaker"), 5243, 1);
}

// The volume comes back however the process ends while ducked.
struct WayOutCase {
    const char* name;
    void (*end)();
    int exit_code;
};

void PrintTo(const WayOutCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from DuckingTest.
class WayOutTest : public DuckingTest, public testing::WithParamInterface<WayOutCase> {};

TEST_P(WayOutTest, PutsTheVolumeBack) {
    // In this style the child starts the test binary afresh and runs this test from its beginning,
    // SetUp included, instead of going on from a bare fork, which would lose any other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::set_crash_sink([](const std::string&) {});
            platform::install_fatal_handlers();
            duck(0.1, {});
            if (sink_volume_raw("vspeaker") > 5244) {
                // _Exit skips the exit handlers, and 99 matches neither expected code, so the
                // parent reports a failure.
                std::_Exit(99); // not ducked: the test would prove nothing
            }
            GetParam().end();
        },
        testing::ExitedWithCode(GetParam().exit_code), "");
    // Only the child ducked, and neither way out reaches its TearDown, so the volume must have
    // been restored while that process was ending.
    EXPECT_EQ(sink_volume_raw("vspeaker"), EIGHTY_PERCENT);
}

// The first case leaves through the normal exit handlers, the second through the terminate
// handler. Code 3 also shows that the process exited by itself: death by a signal would not
// satisfy ExitedWithCode.
INSTANTIATE_TEST_SUITE_P(Ends, WayOutTest,
                         testing::Values(WayOutCase{"NormalExit", [] { std::exit(0); }, 0},
                                         WayOutCase{"CrashReport", [] { std::terminate(); }, 3}),
                         [](const testing::TestParamInfo<WayOutCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill::sound
