// SPDX-License-Identifier: MIT
// The one sample format every audio buffer of the program has.
#pragma once

namespace sayquill {

/// Samples per second of every audio buffer (mono, 32-bit float).
inline constexpr int SAMPLE_RATE = 16000;

} // namespace sayquill
