// SPDX-License-Identifier: MIT
// The Windows build's speech: espeak-ng and sox do not run under Wine, so the build host makes the same clip
// (raw 16 kHz mono float) and the tests read it.
#include "support/speech_sample.h"

#include <fstream>

namespace sayquill::test {

const std::vector<float>& speech_samples() {
    static const std::vector<float> samples = [] {
        std::vector<float> v;
        std::ifstream in(SAYQUILL_SPEECH_F32, std::ios::binary);
        float f = 0;
        while (in.read(reinterpret_cast<char*>(&f), sizeof f)) {
            v.push_back(f);
        }
        return v;
    }();
    return samples;
}

} // namespace sayquill::test
