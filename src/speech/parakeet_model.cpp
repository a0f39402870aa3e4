// SPDX-License-Identifier: MIT
// The Parakeet TDT front end over whisper.cpp's parakeet library and its voice-activity filter.
#include "speech/parakeet_model.h"

#include "speech/backends.h"
#include "speech/whisper_model.h"

#include <algorithm>
#include <limits>
#include <parakeet.h>
#include <whisper.h>

namespace sayquill::parakeet {
namespace {

void quiet(ggml_log_level, const char*, void*) {}

constexpr int SAMPLE_RATE_HZ = 16000;

std::size_t at_centiseconds(float cs, std::size_t n) {
    const double s = static_cast<double>(cs) / 100.0 * SAMPLE_RATE_HZ + 0.5;
    return s <= 0 ? 0 : std::min(n, static_cast<std::size_t>(s));
}

// The speech stretches in order, each but the last followed by its overlap and 0.1 s of silence: the audio
// whisper_full decodes after its own filter.
std::vector<float> speech_only(whisper_vad_context* vad, std::span<const float> samples) {
    // The Whisper front end's filter, so that both families hear the same speech.
    const whisper_vad_params settings = whisper::filter_settings();
    whisper_vad_segments* segments =
        whisper_vad_segments_from_samples(vad, settings, samples.data(), static_cast<int>(samples.size()));
    if (segments == nullptr) {
        throw ParakeetError("the voice-activity filter failed");
    }
    const int n = whisper_vad_segments_n_segments(segments);
    const auto overlap = static_cast<std::size_t>(settings.samples_overlap * SAMPLE_RATE_HZ);
    constexpr std::size_t GAP_SAMPLES = SAMPLE_RATE_HZ / 10;
    std::vector<float> kept;
    for (int i = 0; i < n; ++i) {
        const bool is_last = i == n - 1;
        const std::size_t begin = at_centiseconds(whisper_vad_segments_get_segment_t0(segments, i), samples.size());
        std::size_t end = at_centiseconds(whisper_vad_segments_get_segment_t1(segments, i), samples.size());
        if (!is_last) {
            end = std::min(samples.size(), end + overlap);
        }
        if (end > begin) {
            kept.insert(kept.end(), samples.begin() + static_cast<std::ptrdiff_t>(begin),
                        samples.begin() + static_cast<std::ptrdiff_t>(end));
            if (!is_last) {
                kept.insert(kept.end(), GAP_SAMPLES, 0.0f);
            }
        }
    }
    whisper_vad_free_segments(segments);
    return kept;
}

} // namespace

std::unique_ptr<ParakeetModel> ParakeetModel::load(const std::filesystem::path& model_file,
                                                   const std::filesystem::path& vad_file, bool on_gpu) {
    parakeet_log_set(quiet, nullptr);
    whisper_log_set(quiet, nullptr);
    (void)backends::load();
    // use_gpu without a GPU backend silently runs on the CPU; the device list is the truth.
    if (on_gpu && !whisper::has_gpu_device()) {
        throw ParakeetError("no GPU device is available to whisper.cpp (this build has no CUDA backend, or no "
                            "NVIDIA GPU was found)");
    }
    parakeet_context_params cparams = parakeet_context_default_params();
    cparams.use_gpu = on_gpu;
    const std::string vad_name = whisper::library_file_name(vad_file);
    parakeet_context* ctx =
        parakeet_init_from_file_with_params(whisper::library_file_name(model_file).c_str(), cparams);
    if (ctx == nullptr) {
        throw ParakeetError("cannot load the Parakeet model file " + model_file.string());
    }
    // The filter runs where whisper_full runs it for the Whisper front end: its default context, on the CPU.
    whisper_vad_context* vad =
        whisper_vad_init_from_file_with_params(vad_name.c_str(), whisper::filter_context_settings());
    if (vad == nullptr) {
        parakeet_free(ctx);
        throw ParakeetError("cannot load the voice-activity model " + vad_file.string());
    }
    return std::unique_ptr<ParakeetModel>(new ParakeetModel(ctx, vad));
}

// As many decoding threads as the Whisper front end uses.
ParakeetModel::ParakeetModel(parakeet_context* ctx, whisper_vad_context* vad)
    : ctx_(ctx), vad_(vad), threads_(whisper::decode_threads()) {}

ParakeetModel::~ParakeetModel() {
    whisper_vad_free(vad_);
    parakeet_free(ctx_);
}

std::vector<std::string> ParakeetModel::transcribe(std::span<const float> samples,
                                                   const std::optional<std::string>& /*language*/, bool vad,
                                                   const std::optional<std::string>& /*initial_prompt*/) {
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ParakeetError("too many samples");
    }
    if (samples.empty()) {
        return {}; // the library would compute a spectrogram of no frames
    }
    std::vector<float> kept;
    if (vad) {
        kept = speech_only(vad_, samples);
        if (kept.empty()) {
            return {};
        }
        samples = kept;
    }
    parakeet_full_params p = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
    p.n_threads = threads_;
    const int rc = parakeet_full(ctx_, p, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) {
        throw ParakeetError("the parakeet library failed to transcribe (code " + std::to_string(rc) + ")");
    }
    std::vector<std::string> out;
    const int n = parakeet_full_n_segments(ctx_);
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        out.emplace_back(parakeet_full_get_segment_text(ctx_, i));
    }
    return out;
}

} // namespace sayquill::parakeet
