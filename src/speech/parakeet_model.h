// SPDX-License-Identifier: MIT
// The Parakeet TDT front end over whisper.cpp's parakeet library: one loaded model and its transcription call.
#pragma once

#include "speech/front_end.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct parakeet_context;
struct whisper_vad_context;

namespace sayquill::parakeet {

/// The parakeet library or the voice-activity filter refused a model, a device or a transcription.
class ParakeetError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One Parakeet model in memory with its voice-activity filter. Thread: one at a time.
class ParakeetModel final : public front_end::FrontEnd {
  public:
    /// Loads `model_file` and the Silero model `vad_file`; `on_gpu` asks for a GPU device and fails
    /// (ParakeetError) when ggml has none, since the library would otherwise fall back to the CPU silently.
    [[nodiscard]] static std::unique_ptr<ParakeetModel> load(const std::filesystem::path& model_file,
                                                             const std::filesystem::path& vad_file, bool on_gpu);
    ~ParakeetModel() override;

    /// With `vad`, the speech stretches the filter finds (the Whisper front end's settings), in order and joined
    /// by 0.1 s of silence as whisper.cpp joins them, then one greedy decode of the whole; no speech gives no
    /// segments. A recording longer than the model's audio context is encoded in one pass by the library, so
    /// nothing is cut at a seam. `language` and `initial_prompt` are ignored: the model detects the language and
    /// takes no prompt. Throws ParakeetError.
    [[nodiscard]] std::vector<std::string> transcribe(std::span<const float> samples,
                                                      const std::optional<std::string>& language, bool vad,
                                                      const std::optional<std::string>& initial_prompt) override;

  private:
    ParakeetModel(parakeet_context* ctx, whisper_vad_context* vad);
    parakeet_context* ctx_;
    whisper_vad_context* vad_;
    int threads_;
};

} // namespace sayquill::parakeet
