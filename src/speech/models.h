// SPDX-License-Identifier: MIT
// Where model files live and which file a model name means.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sayquill::models {

/// A model file is missing or cannot be used.
class ModelStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The models folder: `SAYQUILL_MODELS_DIR` when set and not empty, else the per-user cache folder joined with
/// "Sayquill/models". Not created. Thread: any.
[[nodiscard]] std::filesystem::path models_dir();

/// The ggml file name of a model name: the `q8_0` file where whisper.cpp publishes one for that size (base,
/// small, medium, tiny, large-v2, large-v3-turbo), else "ggml-{name}.bin".
[[nodiscard]] std::string file_name(const std::string& name);

/// The file of the Silero voice-activity model whisper.cpp uses.
inline constexpr const char* VAD_FILE_NAME = "ggml-silero-v5.1.2.bin";

/// The path of a model: `name` itself when it names an existing file, else its file in the models folder.
/// Throws ModelStoreError when that file is not on this machine (this build does not download).
[[nodiscard]] std::filesystem::path resolve(const std::string& name);

/// The voice-activity model's path in the models folder; throws ModelStoreError when it is missing.
[[nodiscard]] std::filesystem::path resolve_vad();

} // namespace sayquill::models
