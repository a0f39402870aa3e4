// SPDX-License-Identifier: MIT
// Real speech for tests that need the recognition to hear something: the shipped voice-activity model passes
// speech only, so a tone or noise gives no text.
#pragma once

#include <string>
#include <vector>

namespace sayquill::test {

/// About two seconds of espeak-ng's Russian, made once per test process, as 16 kHz mono float samples; empty
/// when espeak-ng or sox failed.
const std::vector<float>& speech_samples();

/// The same speech written to `path` by sox, `sox_options` (rate, channels, bits, compression) placed before
/// the output file; the file's extension picks its format. False when sox failed.
bool write_speech(const std::string& path, const std::vector<std::string>& sox_options = {});

} // namespace sayquill::test
