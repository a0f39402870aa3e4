// SPDX-License-Identifier: MIT
// The microphone part of the dictation controller: the device setting and the recorder it opens.
#include "app/audio_parts.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sayquill {
namespace {

// Only text made wholly of digits names a device. A letter on either side, a minus sign, an empty
// text and an absent setting all give no index, which stands for the default device.
TEST(MicrophoneSettings, DeviceIsADigitTextOrTheDefault) {
    struct Case {
        std::optional<QString> setting;
        std::optional<int> opened;
    };
    const std::vector<Case> cases{{QStringLiteral("3"), 3},
                                  {QStringLiteral("x3"), std::nullopt},
                                  {QStringLiteral("3x"), std::nullopt},
                                  {QStringLiteral("-3"), std::nullopt},
                                  {QString(), std::nullopt},
                                  {std::nullopt, std::nullopt}};
    for (const Case& k : cases) {
        // The message prints "(absent)" for a missing setting, which tells that case from the
        // empty text when one fails.
        EXPECT_EQ(device_index(k.setting), k.opened) << k.setting.value_or(QStringLiteral("(absent)")).toStdString();
    }
}

// The factory notes its arguments and then always throws, so each `open` shows what it read from
// the configuration and the microphone never gets a recorder.
TEST(MicrophoneSettings, OpensWithTheLiveSettingsAndStaysClosedWhenItCannot) {
    Config config;
    config.mic_device = QStringLiteral("3");
    config.preroll_sec = 0.5;
    config.max_sec = 60.0;
    config.mic_always_on = true;
    std::vector<std::string> opened;
    RecorderMicrophone microphone(
        config,
        [&](std::optional<int> device, double preroll, double max_sec, bool always_on) -> std::unique_ptr<Recorder> {
            // The note is taken before the throw, otherwise the failed opens would leave no trace.
            // A missing device would read -1, and `std::to_string` writes six decimals, so 0.5
            // becomes "0.500000".
            opened.push_back(std::to_string(device.value_or(-1)) + " " + std::to_string(preroll) + " " +
                             std::to_string(max_sec) + " " + (always_on ? "on" : "off"));
            throw std::runtime_error("no device");
        });
    EXPECT_THROW(microphone.open(), std::runtime_error);
    // Changed after the microphone was built: the second `open` must see it. Turning pre-roll off
    // passes 0 seconds although `preroll_sec` is still 0.5.
    config.preroll = false;
    EXPECT_THROW(microphone.open(), std::runtime_error);
    EXPECT_FALSE(microphone.is_open());
    EXPECT_EQ(microphone.stop(), std::nullopt) << "no recorder, no samples";
    // Cancelling with no recorder must be harmless.
    microphone.cancel();
    EXPECT_EQ(opened, (std::vector<std::string>{"3 0.500000 60.000000 on", "3 0.000000 60.000000 on"}));
}

/// Input devices that come and go: the microphone's recorders are real, their streams stand-ins that write down
/// which device each open asked for ("3", "default") and fail for a device that is gone.
struct Devices {
    bool is_chosen_there = true;
    bool is_default_there = true;
    std::vector<std::string> tried;

    // Both lambdas capture `this` and read the flags at each open, so a test can unplug a device
    // after the microphone exists. The Devices object must therefore outlive the microphone, and
    // the tests declare it first.
    RecorderFactory factory() {
        return [this](std::optional<int> device, double preroll, double max_sec, bool always_on) {
            return std::make_unique<Recorder>(
                device, preroll, max_sec, always_on,
                [this](std::optional<int> asked, BlockFeed) -> std::unique_ptr<AudioInput> {
                    const std::string name = asked ? std::to_string(*asked) : "default";
                    const bool is_there = asked ? is_chosen_there : is_default_there;
                    // Recorded before the throw, so failed attempts show up in the list too, as "3
                    // gone".
                    tried.push_back(is_there ? name : name + " gone");
                    if (!is_there) {
                        throw PortAudioError(name + " is gone");
                    }
                    return std::make_unique<AudioInput>();
                });
        };
    }
};

/// A press: open when closed, then start; the error's message, or "recording".
std::string press(RecorderMicrophone& microphone) {
    // Covers `start` as well as `open`, because a microphone that is not always on opens its
    // stream only when recording starts, and a missing device is reported from there.
    try {
        if (!microphone.is_open()) {
            microphone.open();
        }
        microphone.start();
        return "recording";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The first three fields after the name set up the microphone and how it was closed. The two flags
// say which devices exist at the second press, and the last two fields are what that press must
// do.
struct FallbackCase {
    const char* name;
    std::optional<QString> setting;
    bool always_on;
    bool has_lost_stream;
    bool is_chosen_there;
    bool is_default_there;
    std::vector<std::string> tried; ///< by the press
    std::string outcome;
};

// GoogleTest finds this by overload and prints the case name in place of a dump of the object's
// bytes.
void PrintTo(const FallbackCase& c, std::ostream* os) {
    *os << c.name;
}

class MicrophoneFallback : public testing::TestWithParam<FallbackCase> {};

// The first press succeeds with both devices present, then the stream is lost or closed, the
// devices change, and a second press is checked. With "3" chosen, lost and gone, that press tries
// "3", then the default, and records. After a plain close it stops at "3 is gone".
TEST_P(MicrophoneFallback, TriesTheSettingsDeviceThenTheDefaultOnlyAfterALoss) {
    const FallbackCase& c = GetParam();
    Config config;
    config.mic_device = c.setting;
    config.mic_always_on = c.always_on;
    Devices devices;
    RecorderMicrophone microphone(config, devices.factory());
    ASSERT_EQ(press(microphone), "recording");
    (void)microphone.stop();
    if (c.has_lost_stream) {
        microphone.stream_lost();
    } else {
        microphone.close(); // as at start-up
    }
    EXPECT_FALSE(microphone.is_open());
    devices.is_chosen_there = c.is_chosen_there;
    devices.is_default_there = c.is_default_there;
    // Drops the opens of the first press, so the list compared below holds those of the second
    // alone.
    devices.tried.clear();

    EXPECT_EQ(press(microphone), c.outcome);
    EXPECT_EQ(devices.tried, c.tried);
    // The stream must be open exactly when the press reports a recording; a failed press may leave
    // no recorder at all, hence the null check first.
    EXPECT_EQ(microphone.recorder() != nullptr && microphone.recorder()->is_stream_open(), c.outcome == "recording");
}

const std::optional<QString> THREE = QStringLiteral("3");
const std::optional<QString> SYSTEM_DEFAULT = std::nullopt;
using Tried = std::vector<std::string>;

// The last argument turns each case's name into the test's name, so names must be unique and hold
// only letters, digits and underscores. With no device set, the default is already the first
// choice and is tried once, not twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneFallback,
    testing::Values(FallbackCase{"LostChosenDeviceIsBack", THREE, true, true, true, true, Tried{"3"}, "recording"},
                    FallbackCase{"LostChosenDeviceGoneTheDefaultRecords", THREE, true, true, false, true,
                                 Tried{"3 gone", "default"}, "recording"},
                    FallbackCase{"LostAndNoDeviceAtAll", THREE, true, true, false, false,
                                 Tried{"3 gone", "default gone"}, "default is gone"},
                    FallbackCase{"LostWhileOpenOnlyToRecordTheDefaultRecords", THREE, false, true, false, true,
                                 Tried{"3 gone", "default"}, "recording"},
                    FallbackCase{"LostWithTheDefaultChosenTriesItOnce", SYSTEM_DEFAULT, true, true, true, false,
                                 Tried{"default gone"}, "default is gone"},
                    // Without a loss, a chosen device that is not there is reported, as the user chose it.
                    FallbackCase{"ChosenDeviceGoneWithoutALoss", THREE, true, false, false, true, Tried{"3 gone"},
                                 "3 is gone"},
                    FallbackCase{"OpenToRecordChosenDeviceGoneWithoutALoss", THREE, false, false, false, true,
                                 Tried{"3 gone"}, "3 is gone"}),
    [](const testing::TestParamInfo<FallbackCase>& row) { return std::string(row.param.name); });

// The loss is reported before anything was opened, and that alone allows one fallback. The first
// press tries "3", then records from the default, which uses the allowance up. The next press
// tries "3" only and reports it.
TEST(MicrophoneFallbackEnds, OnceARecordingHasStartedTheChosenDeviceIsReportedAgain) {
    Config config;
    config.mic_device = THREE;
    config.mic_always_on = false;
    Devices devices;
    RecorderMicrophone microphone(config, devices.factory());
    microphone.stream_lost();
    devices.is_chosen_there = false;
    ASSERT_EQ(press(microphone), "recording");
    (void)microphone.stop();
    // Does not throw although device 3 is gone: with `mic_always_on` false no stream is opened
    // here, so the third entry in `tried` comes from the press below.
    microphone.open(); // the settings window reopens it
    EXPECT_EQ(press(microphone), "3 is gone");
    EXPECT_EQ(devices.tried, (Tried{"3 gone", "default", "3 gone"}));
}

} // namespace
} // namespace sayquill
