// SPDX-License-Identifier: MIT
// Model names, the models folder, and the paths they resolve to.
#include "speech/models.h"

#include "core/fs_path.h"
#include "platform/paths.h"

#include <array>
#include <utility>

namespace sayquill::models {
namespace {

// From whisper.cpp 1.9.1's models/download-ggml-model.sh: the sizes it publishes a q8_0 file for.
constexpr std::array<std::pair<const char*, const char*>, 7> Q8_FILES{{
    {"tiny", "tiny-q8_0"},
    {"base", "base-q8_0"},
    {"small", "small-q8_0"},
    {"medium", "medium-q8_0"},
    {"large-v2", "large-v2-q8_0"},
    {"large-v3-turbo", "large-v3-turbo-q8_0"},
    // whisper.cpp's scripts/upload-parakeet.py: the names of its published Parakeet conversions.
    {PARAKEET_V3, "parakeet-tdt-0.6b-v3-q8_0"},
}};

// Passes `p` through unchanged once it is known to be a regular file. A folder, or a path the
// system fails to look up, ends in the same "is missing" error, because `ec` is not examined.
std::filesystem::path existing(const std::filesystem::path& p, const std::string& what) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        throw ModelStoreError(what + " is not on this machine: " + p.string() + " is missing");
    }
    return p;
}

} // namespace

// Judges the text alone, without touching the disk, and by the same characters on every platform:
// "C:tiny.bin" counts as a path on Linux too.
bool looks_like_path(const std::string& name) {
    return name.find_first_of("/\\:") != std::string::npos;
}

std::filesystem::path models_dir() {
    // An empty variable counts as unset; otherwise the store would become an empty, relative path.
    if (auto d = platform::environment("SAYQUILL_MODELS_DIR"); d && !d->empty()) {
        return from_utf8_path(*d);
    }
    return platform::cache_base_dir() / "Sayquill" / "models";
}

std::string file_name(const std::string& name) {
    // "base" gives "ggml-base-q8_0.bin"; "large-v3" has no entry and falls through to
    // "ggml-large-v3.bin".
    for (const auto& [size, file] : Q8_FILES) {
        if (name == size) {
            return std::string("ggml-") + file + ".bin";
        }
    }
    return "ggml-" + name + ".bin";
}

std::filesystem::path resolve(const std::string& name) {
    // Comes first, so a file called "base" in the working directory wins over the store's model of
    // that name.
    if (is_given_by_path(name)) {
        return from_utf8_path(name);
    }
    // A regular file has already been returned above, so this normally throws, naming the user's
    // path instead of one in the store.
    if (looks_like_path(name)) {
        return existing(from_utf8_path(name), "the model file");
    }
    return existing(models_dir() / file_name(name), "model " + name);
}

Family family_of(const std::string& name) {
    // Compared before the disk is consulted, so a local file of this name cannot change the
    // answer.
    if (name == PARAKEET_V3) {
        return Family::Parakeet;
    }
    try {
        if (is_given_by_path(name)) {
            return family_of_file(from_utf8_path(name));
        }
    } catch (const std::exception&) {
        // unreadable: the load reports it
    }
    return Family::Whisper;
}

bool is_given_by_path(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::is_regular_file(from_utf8_path(name), ec);
}

std::filesystem::path resolve_vad() {
    // Tied to the executable's folder, so neither the working directory nor `SAYQUILL_MODELS_DIR`
    // affects it.
    auto file = platform::executable_path().parent_path() / VAD_FILE_NAME;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw ModelStoreError("the voice-activity model " + file.string() +
                              " is missing; it is installed with the program (reinstall Sayquill)");
    }
    return file;
}

} // namespace sayquill::models
