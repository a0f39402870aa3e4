// SPDX-License-Identifier: MIT
// Model names and the models folder.
#include "speech/models.h"

#include "platform/paths.h"

#include <array>
#include <utility>

namespace sayquill::models {
namespace {

// From whisper.cpp 1.9.1's models/download-ggml-model.sh: the sizes it publishes a q8_0 file for.
constexpr std::array<std::pair<const char*, const char*>, 6> Q8_FILES{{
    {"tiny", "tiny-q8_0"},
    {"base", "base-q8_0"},
    {"small", "small-q8_0"},
    {"medium", "medium-q8_0"},
    {"large-v2", "large-v2-q8_0"},
    {"large-v3-turbo", "large-v3-turbo-q8_0"},
}};

std::filesystem::path existing(const std::filesystem::path& p, const std::string& what) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        throw ModelStoreError(what + " is not on this machine: " + p.string() +
                              " is missing (place the file there; this build does not download models)");
    }
    return p;
}

} // namespace

std::filesystem::path models_dir() {
    if (auto d = platform::environment("SAYQUILL_MODELS_DIR"); d && !d->empty()) {
        return std::filesystem::path(*d);
    }
    return platform::cache_base_dir() / "Sayquill" / "models";
}

std::string file_name(const std::string& name) {
    for (const auto& [size, file] : Q8_FILES) {
        if (name == size) {
            return std::string("ggml-") + file + ".bin";
        }
    }
    return "ggml-" + name + ".bin";
}

std::filesystem::path resolve(const std::string& name) {
    std::error_code ec;
    if (!name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec)) {
        return std::filesystem::path(name);
    }
    return existing(models_dir() / file_name(name), "model " + name);
}

std::filesystem::path resolve_vad() { return existing(models_dir() / VAD_FILE_NAME, "the voice-activity model"); }

} // namespace sayquill::models
