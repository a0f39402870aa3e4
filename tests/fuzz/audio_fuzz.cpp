// SPDX-License-Identifier: MIT
// Fuzz target: any bytes as an audio file for `sayquill --transcribe` give samples or a clean AudioFileError.
#include "speech/audio_file.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        // Two seconds, so that one input stays quick: the limit is the same branch at any size.
        const auto samples =
            sayquill::audio_file::decode(std::as_bytes(std::span(data, size)), "input", std::size_t{16000} * 2);
        if (samples.empty() || samples.size() > std::size_t{16000} * 2) {
            __builtin_trap();
        }
    } catch (const sayquill::audio_file::AudioFileError&) {
    }
    return 0;
}
