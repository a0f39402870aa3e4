// SPDX-License-Identifier: MIT
// The Whisper model behind the common front-end interface.
#include "speech/front_end.h"

#include "speech/whisper_model.h"

namespace sayquill::front_end {
namespace {

class WhisperFrontEnd final : public FrontEnd {
  public:
    explicit WhisperFrontEnd(std::unique_ptr<whisper::WhisperModel> model) : model_(std::move(model)) {}
    std::vector<std::string> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                        bool vad, const std::optional<std::string>& initial_prompt) override {
        return model_->transcribe(samples, language, vad, initial_prompt);
    }

  private:
    std::unique_ptr<whisper::WhisperModel> model_;
};

} // namespace

std::unique_ptr<FrontEnd> of_whisper(std::unique_ptr<whisper::WhisperModel> model) {
    return std::make_unique<WhisperFrontEnd>(std::move(model));
}

} // namespace sayquill::front_end
