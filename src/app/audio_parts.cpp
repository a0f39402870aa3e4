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

RecorderMicrophone::RecorderMicrophone(const Config& config, RecorderFactory make, StreamLostFn lost)
    : config_(config), make_(std::move(make)), lost_(std::move(lost)) {
    if (!make_) {
        make_ = [](std::optional<int> device, double preroll, double max_sec, bool always_on) {
            return std::make_unique<Recorder>(device, preroll, max_sec, always_on);
        };
    }
}

RecorderMicrophone::~RecorderMicrophone() = default;

void RecorderMicrophone::_open_on(std::optional<int> device) {
    close();
    recorder_ = make_(device, config_.preroll ? config_.preroll_sec : 0.0, config_.max_sec, config_.mic_always_on);
    if (lost_) {
        recorder_->on_stream_end([lost = lost_](const PortAudioError& why) {
            lost(QStringLiteral("PortAudioError: ") + QString::fromUtf8(why.what()));
        });
    }
}

void RecorderMicrophone::open() {
    const std::optional<int> chosen = device_index(config_.mic_device);
    try {
        _open_on(chosen);
    } catch (const std::exception&) {
        if (!may_fall_back_ || !chosen) {
            throw;
        }
        _open_on(std::nullopt);
    }
}

void RecorderMicrophone::start() {
    if (!recorder_) {
        return;
    }
    try {
        recorder_->start();
    } catch (const std::exception&) {
        // A recorder that opens its stream only to record has not tried its device before this.
        if (!may_fall_back_ || !device_index(config_.mic_device)) {
            throw;
        }
        _open_on(std::nullopt);
        recorder_->start();
    }
    may_fall_back_ = false;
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

void RecorderMicrophone::stream_lost() {
    // Dropping the recorder lets PortAudio go (the last session terminates it), so that the next recorder's
    // session lists the devices afresh and finds a microphone that was plugged in again.
    close();
    may_fall_back_ = true;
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
