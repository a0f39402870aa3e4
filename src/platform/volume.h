// SPDX-License-Identifier: MIT
// The master volume of the system's default playback device.
#pragma once

#include <memory>
#include <stdexcept>

namespace sayquill::platform {

/// A volume control could not be reached, read or set; the message carries the OS cause.
struct VolumeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The master volume of the device that was the default playback device when it was opened.
/// Thread: the one that opened it.
class MasterVolume {
  public:
    MasterVolume() = default;
    virtual ~MasterVolume() = default;
    MasterVolume(const MasterVolume&) = delete;
    MasterVolume& operator=(const MasterVolume&) = delete;

    /// The volume as the system's volume slider shows it: 0.0 silent, 1.0 full (PulseAudio may report more than
    /// 1.0 for an amplified sink). Throws VolumeError.
    [[nodiscard]] virtual float scalar() = 0;
    /// Sets every channel so that the loudest is at `level`, keeping the balance. Throws VolumeError.
    virtual void set_scalar(float level) = 0;
};

/// Looks up the default playback device now (Windows: Core Audio endpoint volume of the default render endpoint;
/// Linux: PulseAudio's default sink, never starting a server). Throws VolumeError. Thread: any.
[[nodiscard]] std::unique_ptr<MasterVolume> default_playback_volume();

} // namespace sayquill::platform
