// SPDX-License-Identifier: MIT
// The microphone and the sound of the controller on the real audio modules.
#include "app/audio_parts.h"

#include "audio/sound.h"

namespace sayquill {

std::optional<int> device_index(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : *text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

RecorderMicrophone::RecorderMicrophone(const Config& config, RecorderFactory make)
    : config_(config), make_(std::move(make)) {
    if (!make_) {
        make_ = [](std::optional<int> device, double preroll, double max_sec, bool always_on) {
            return std::make_unique<Recorder>(device, preroll, max_sec, always_on);
        };
    }
}

RecorderMicrophone::~RecorderMicrophone() = default;

void RecorderMicrophone::open() {
    close();
    recorder_ = make_(device_index(config_.mic_device), config_.preroll ? config_.preroll_sec : 0.0, config_.max_sec,
                      config_.mic_always_on);
}

void RecorderMicrophone::start() {
    if (recorder_) {
        recorder_->start();
    }
}

std::optional<std::vector<float>> RecorderMicrophone::stop() {
    if (!recorder_) {
        return std::nullopt;
    }
    return recorder_->stop();
}

void RecorderMicrophone::cancel() {
    if (recorder_) {
        recorder_->cancel();
    }
}

void RecorderMicrophone::close() {
    if (recorder_) {
        recorder_->close();
        recorder_.reset();
    }
}

SoundCues::SoundCues(const Config& config, LogFn log) : config_(config), log_(std::move(log)) {}

void SoundCues::mark(RecordingMoment moment) {
    if (config_.duck_playback) {
        if (moment == RecordingMoment::Started) {
            sound::duck(config_.duck_to, log_);
        } else {
            sound::unduck(log_);
        }
    }
    if (config_.sound_effects && moment != RecordingMoment::Cancelled) {
        sound::beep(moment == RecordingMoment::Started ? "start" : "stop");
    }
}

} // namespace sayquill
