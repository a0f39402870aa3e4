// SPDX-License-Identifier: MIT
// Start and stop cues, and lowering ("ducking") the system's playback volume while a recording runs.
#pragma once

#include "core/log_fn.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sayquill::sound {

/// One cue: a tone of `frequency_hz` lasting `seconds`.
struct Cue {
    std::string_view name;
    double frequency_hz;
    double seconds;
};

/// The cues by name.
inline constexpr std::array<Cue, 2> CUES{{{"start", 349.2, 0.075}, {"stop", 261.6, 0.085}}};

/// Level of the tones as a fraction of full scale (32,767).
inline constexpr double VOLUME = 0.15;

/// The WAV image (canonical 44-byte header; PCM, mono, 44,100 Hz, 16-bit) of a decaying tone with a second
/// harmonic. Deterministic to the bit. Thread: any.
[[nodiscard]] std::vector<std::uint8_t> _tone(double frequency, double seconds);

/// The image of the cue `kind`, made once per process and kept to its end; empty for an unknown name.
/// Thread: any.
[[nodiscard]] std::span<const std::uint8_t> cue_image(std::string_view kind);

/// Lowers the default playback device's master volume to `to` times its present value and saves the present
/// value. While a value is saved, further calls change nothing. A failure leaves the volume alone and logs
/// "ducking unavailable: {kind}". From the first call on, a saved volume is also put back when the process
/// exits normally or ends with a crash report. Thread: any (the controller's: GUI).
void duck(double to = 0.1, const LogFn& log = {});

/// Puts back the volume saved by `duck` on the device that is the default now, and forgets it; does nothing when
/// none is saved. A failure logs "restoring volume failed: {kind}" and forgets the value all the same.
/// Thread: any (the controller's: GUI).
void unduck(const LogFn& log = {});

/// Plays the cue `kind` on a background thread of its own and returns at once; an unknown name plays nothing.
/// Thread: any.
void beep(std::string_view kind);

/// Plays a WAV image and returns when it has played; failures are ignored. Thread: any (the cue's own).
void _play(std::span<const std::uint8_t> image) noexcept;

} // namespace sayquill::sound
