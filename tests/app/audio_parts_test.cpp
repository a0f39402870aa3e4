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
        EXPECT_EQ(device_index(k.setting), k.opened) << k.setting.value_or(QStringLiteral("(absent)")).toStdString();
    }
}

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
            opened.push_back(std::to_string(device.value_or(-1)) + " " + std::to_string(preroll) + " " +
                             std::to_string(max_sec) + " " + (always_on ? "on" : "off"));
            throw std::runtime_error("no device");
        });
    EXPECT_THROW(microphone.open(), std::runtime_error);
    config.preroll = false;
    EXPECT_THROW(microphone.open(), std::runtime_error);
    EXPECT_FALSE(microphone.is_open());
    EXPECT_EQ(microphone.stop(), std::nullopt) << "no recorder, no samples";
    microphone.cancel();
    EXPECT_EQ(opened, (std::vector<std::string>{"3 0.500000 60.000000 on", "3 0.000000 60.000000 on"}));
}

} // namespace
} // namespace sayquill
