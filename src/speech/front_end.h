// SPDX-License-Identifier: MIT
// What the recognition process needs of a model family: samples in, segment texts out.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sayquill::whisper {
class WhisperModel;
}

namespace sayquill::front_end {

/// One loaded model of either family (Whisper or Parakeet). Thread: one at a time.
class FrontEnd {
  public:
    FrontEnd() = default;
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;
    virtual ~FrontEnd() = default;

    /// The segments' texts in order, for 16 kHz mono samples. `vad` cuts the silences out first (the same
    /// voice-activity filter and settings for both families). `language` absent asks for detection and
    /// `initial_prompt` absent gives none; a family that takes neither (Parakeet) ignores both. Throws the
    /// family's error on a failed transcription.
    [[nodiscard]] virtual std::vector<std::string> transcribe(std::span<const float> samples,
                                                              const std::optional<std::string>& language, bool vad,
                                                              const std::optional<std::string>& initial_prompt) = 0;
};

/// The Whisper model behind the common interface.
[[nodiscard]] std::unique_ptr<FrontEnd> of_whisper(std::unique_ptr<whisper::WhisperModel> model);

} // namespace sayquill::front_end
