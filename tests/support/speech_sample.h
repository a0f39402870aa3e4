// SPDX-License-Identifier: MIT
// Real speech for tests that need the recognition to hear something: the shipped voice-activity model passes
// speech only, so a tone or noise gives no text.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace sayquill::test {

/// The samples of a raw file of native 32-bit floats; empty when it cannot be read.
inline std::vector<float> read_raw_floats(const std::string& path) {
    std::vector<float> v;
    std::ifstream in(path, std::ios::binary);
    float f = 0;
    while (in.read(reinterpret_cast<char*>(&f), sizeof f)) {
        v.push_back(f);
    }
    return v;
}

/// About two seconds of espeak-ng's Russian, made once per test process, as 16 kHz mono float samples; empty
/// when espeak-ng or sox failed.
const std::vector<float>& speech_samples();

/// The same speech written to `path` by sox, `sox_options` (rate, channels, bits, compression) placed before
/// the output file; the file's extension picks its format. False when sox failed.
bool write_speech(const std::string& path, const std::vector<std::string>& sox_options = {});

} // namespace sayquill::test
