// SPDX-License-Identifier: MIT
// Real speech for tests that need the recognition to hear something: the shipped voice-activity model passes
// speech only, so a tone or noise gives no text.
#pragma once

#include <cstddef>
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

/// One sentence of espeak-ng's Russian at 16 kHz, its leading and trailing silence trimmed; empty when espeak-ng
/// or sox failed.
std::vector<float> spoken_sentence(const std::string& text);

/// A long dictation of distinct sentences, 0.4 s apart, with a pause of 1.5 s after each 22 s or more of speech
/// when `long_pauses` is on, until `seconds` are filled (or the sentences run out, after about 70 s).
struct Dictation {
    std::vector<float> samples;
    std::vector<std::vector<float>> sentences; ///< in the order spoken
    std::size_t long_pauses = 0;
};
/// Made once for each pair of arguments; empty samples when espeak-ng or sox failed.
const Dictation& dictation(double seconds, bool long_pauses);

} // namespace sayquill::test
