// SPDX-License-Identifier: MIT
// The Windows build's speech: espeak-ng and sox do not run under Wine, so the build host makes the same clip
// (raw 16 kHz mono float) and the tests read it.
#include "support/speech_sample.h"

namespace sayquill::test {

const std::vector<float>& speech_samples() {
    static const std::vector<float> samples = read_raw_floats(SAYQUILL_SPEECH_F32);
    return samples;
}

} // namespace sayquill::test
