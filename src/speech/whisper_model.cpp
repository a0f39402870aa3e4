// SPDX-License-Identifier: MIT
// The Whisper front end over whisper.cpp.
#include "speech/whisper_model.h"

#include "core/fs_path.h"
#include "platform/files.h"
#include "platform/gpu_runtime.h"
#include "platform/paths.h"
#include "speech/backends.h"

#include <QThread>
#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <ggml-backend.h>
#include <limits>
#include <whisper.h>

namespace sayquill::whisper {
namespace {

// The library's own printing goes nowhere: the recognition process has no log, and its standard error is the
// application's.
void quiet(ggml_log_level, const char*, void*) {}

// whisper.cpp's own conversions (src/whisper.cpp, cs_to_samples and samples_to_cs), rounding included: lround
// would differ from them.
int cs_to_samples(std::int64_t cs) {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    return static_cast<int>((static_cast<double>(cs) / 100.0) * WHISPER_SAMPLE_RATE + 0.5);
}

std::int64_t samples_to_cs(int samples) {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    return static_cast<std::int64_t>((samples / static_cast<double>(WHISPER_SAMPLE_RATE)) * 100.0 + 0.5);
}

} // namespace

// Mirrors whisper_vad() of the pinned whisper.cpp (src/whisper.cpp, MIT), which whisper_full runs when it filters
// itself: the same clamping (the recording's last sample is never kept), the same size of the result and the same
// time map, so that the decoder gets the same audio and the segments the same times.
SpeechOnly speech_only(std::span<const float> samples, std::span<const SpeechSpan> spans, float overlap_s) {
    SpeechOnly out;
    if (spans.empty()) {
        return out;
    }
    const int n_samples = static_cast<int>(samples.size());
    const int count = static_cast<int>(spans.size());
    const int overlap_samples = static_cast<int>(overlap_s * static_cast<float>(WHISPER_SAMPLE_RATE));
    int kept_samples = 0;
    const auto span = [&](int i) -> const SpeechSpan& { return spans[static_cast<std::size_t>(i)]; };
    for (int i = 0; i < count; ++i) {
        const int start = cs_to_samples(span(i).start_cs);
        int end = cs_to_samples(span(i).end_cs);
        if (i < count - 1) {
            end += overlap_samples;
        }
        end = std::min(end, n_samples - 1);
        kept_samples += end - start;
    }
    const int silence_samples = static_cast<int>(0.1 * WHISPER_SAMPLE_RATE);
    const int total = kept_samples + (count > 1 ? (count - 1) * silence_samples : 0);
    // whisper.cpp would fail on a negative size; spans from the filter lie inside the recording.
    out.samples.assign(static_cast<std::size_t>(std::max(total, 0)), 0.0f);

    int offset = 0;
    for (int i = 0; i < count; ++i) {
        int start = cs_to_samples(span(i).start_cs);
        int end = cs_to_samples(span(i).end_cs);
        start = std::min(start, n_samples - 1);
        end = std::min(end, n_samples - 1);
        const int original_length = end - start;
        if (i < count - 1) {
            end = std::min(end + overlap_samples, n_samples - 1);
        }
        const int length = end - start;
        if (length <= 0) {
            continue;
        }
        out.times.push_back({samples_to_cs(offset), span(i).start_cs});
        out.times.push_back({samples_to_cs(offset + original_length), span(i).end_cs});
        std::copy_n(samples.begin() + start, length, out.samples.begin() + offset);
        offset += length;
        if (i < count - 1) {
            out.times.push_back({samples_to_cs(offset), span(i).end_cs});
            out.times.push_back({samples_to_cs(offset + silence_samples), span(i + 1).start_cs});
            offset += silence_samples; // already zero
        }
    }
    std::sort(out.times.begin(), out.times.end(),
              [](const TimePoint& a, const TimePoint& b) { return a.kept_cs < b.kept_cs; });
    out.times.erase(std::unique(out.times.begin(), out.times.end(),
                                [](const TimePoint& a, const TimePoint& b) { return a.kept_cs == b.kept_cs; }),
                    out.times.end());
    return out;
}

// Mirrors map_processed_to_original_time() of the pinned whisper.cpp.
std::int64_t original_time(std::int64_t kept_cs, const std::vector<TimePoint>& times) {
    if (times.empty()) {
        return kept_cs;
    }
    if (kept_cs <= times.front().kept_cs) {
        return times.front().original_cs;
    }
    if (kept_cs >= times.back().kept_cs) {
        return times.back().original_cs;
    }
    const auto upper = std::lower_bound(times.begin(), times.end(), kept_cs,
                                        [](const TimePoint& p, std::int64_t t) { return p.kept_cs < t; });
    if (upper->kept_cs == kept_cs) {
        return upper->original_cs;
    }
    const auto lower = upper - 1;
    const std::int64_t kept_diff = upper->kept_cs - lower->kept_cs;
    if (kept_diff == 0) {
        return lower->original_cs;
    }
    return lower->original_cs + ((kept_cs - lower->kept_cs) * (upper->original_cs - lower->original_cs)) / kept_diff;
}

bool has_gpu_device() {
    backends::load_gpu();
    for (std::size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
            return true;
        }
    }
    return false;
}

bool cuda_available() {
    try {
        platform::add_nvidia_dll_dirs();
        return has_gpu_device() && platform::cublas_loadable();
    } catch (...) {
        return false;
    }
}

std::string library_file_name(const std::filesystem::path& file) {
#ifdef _MSC_VER
    return to_utf8_text(file);
#else
    if (auto name = platform::c_library_file_name(file)) {
        return *name;
    }
    throw WhisperError("cannot open " + file.string() +
                       ": its path has characters that the system's language setting for programs lacks and no "
                       "short name; move it to a folder whose path has only Latin letters");
#endif
}

std::unique_ptr<WhisperModel> WhisperModel::load(const std::filesystem::path& model_file,
                                                 const std::filesystem::path& vad_file, bool on_gpu) {
    whisper_log_set(quiet, nullptr);
    (void)backends::load();
    // use_gpu without a GPU backend silently runs on the CPU; the device list is the truth.
    if (on_gpu && !has_gpu_device()) {
        throw WhisperError("no GPU device is available to whisper.cpp (this build has no CUDA backend, or no "
                           "NVIDIA GPU was found)");
    }
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = on_gpu;
    std::string vad_name = library_file_name(vad_file);
    whisper_context* ctx = whisper_init_from_file_with_params(library_file_name(model_file).c_str(), cparams);
    if (ctx == nullptr) {
        throw WhisperError("cannot load the model file " + model_file.string());
    }
    return std::unique_ptr<WhisperModel>(new WhisperModel(ctx, std::move(vad_name)));
}

void prefer_passive_waits() {
    // whisper.cpp's threads meet at a barrier after every step of the graph. Spinning there while another
    // program holds a core, they take turns with the thread that has the work, and a transcription takes
    // several times as long; sleeping at once costs the wake-up at every step on an idle machine. A short spin
    // keeps nearly all of the first gain and some of the second (figures in BENCHMARKS.md). libgomp reads it on
    // Windows too. A user's own choice of either variable stays.
    if (!platform::environment("OMP_WAIT_POLICY")) {
        platform::set_environment_if_unset("GOMP_SPINCOUNT", SPIN_COUNT);
    }
}

whisper_vad_params filter_settings() {
    whisper_vad_params p = whisper_vad_default_params();
    // The reference front end's filter defaults, not whisper.cpp's (250 ms minimum speech, 100 ms minimum
    // silence, 30 ms padding): a one-syllable word survives, word edges keep their padding, and pauses inside a
    // sentence stay in the audio.
    p.threshold = 0.5f;
    p.min_speech_duration_ms = 0;
    p.min_silence_duration_ms = 2000;
    p.max_speech_duration_s = FLT_MAX; // whisper.cpp reads anything above 100000 s as no limit
    p.speech_pad_ms = 400;
    // whisper.cpp's own stitching of the kept stretches (no counterpart in the reference front end): its default.
    p.samples_overlap = 0.1f;
    return p;
}

whisper_vad_context_params filter_context_settings() {
    whisper_vad_context_params p = whisper_vad_default_context_params();
    // The model's graph is a few small steps per 32 ms window: with whisper.cpp's default of 4 threads they meet at
    // a barrier after each, and 30 s of audio took about 1 s on two cores against 50 ms on one (BENCHMARKS.md).
    p.n_threads = 1;
    return p;
}

int decode_threads() {
    // The processors this process may run on (Qt reads the affinity where the system has one), not all of the
    // machine's: a process pinned to two cores with fifteen threads has them wait for each other at every step.
    return std::max(1, QThread::idealThreadCount());
}

WhisperModel::WhisperModel(whisper_context* ctx, std::string vad_file)
    : ctx_(ctx), vad_file_(std::move(vad_file)), threads_(decode_threads()) {}

WhisperModel::~WhisperModel() {
    whisper_vad_free(vad_);
    whisper_free(ctx_);
}

SpeechOnly WhisperModel::_speech_only(std::span<const float> samples) {
    // whisper_full would open a filter context of four threads, which wait for each other after every step.
    if (vad_ == nullptr) {
        vad_ = whisper_vad_init_from_file_with_params(vad_file_.c_str(), filter_context_settings());
        if (vad_ == nullptr) {
            throw WhisperError("cannot load the voice-activity model " + vad_file_);
        }
    }
    const whisper_vad_params settings = filter_settings();
    whisper_vad_segments* found =
        whisper_vad_segments_from_samples(vad_, settings, samples.data(), static_cast<int>(samples.size()));
    if (found == nullptr) {
        throw WhisperError("whisper.cpp failed to find the speech in the recording");
    }
    const int n = whisper_vad_segments_n_segments(found);
    std::vector<SpeechSpan> spans;
    spans.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        // Whole centiseconds carried in a float: exact.
        spans.push_back({static_cast<std::int64_t>(whisper_vad_segments_get_segment_t0(found, i)),
                         static_cast<std::int64_t>(whisper_vad_segments_get_segment_t1(found, i))});
    }
    whisper_vad_free_segments(found);
    return speech_only(samples, spans, settings.samples_overlap);
}

std::vector<std::string> WhisperModel::transcribe(std::span<const float> samples,
                                                  const std::optional<std::string>& language, bool vad,
                                                  const std::optional<std::string>& initial_prompt) {
    std::vector<std::string> out;
    for (auto& segment : transcribe_segments(samples, language, vad, initial_prompt)) {
        out.push_back(std::move(segment.text));
    }
    return out;
}

std::vector<Segment> WhisperModel::transcribe_segments(std::span<const float> samples,
                                                       const std::optional<std::string>& language, bool vad,
                                                       const std::optional<std::string>& initial_prompt) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    p.beam_search.beam_size = 5;
    p.n_threads = threads_;
    // With timestamps each 30 s window starts where the last complete segment ended; without them the windows
    // are fixed and a word on their edge is cut in two. The text leaves them out.
    p.no_timestamps = false;
    p.suppress_blank = true;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.print_special = false;
    // The library's default is "en"; nullptr asks for detection (detect_language would skip transcription).
    p.language = language ? language->c_str() : nullptr;
    p.detect_language = false;
    p.initial_prompt = initial_prompt ? initial_prompt->c_str() : nullptr;
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw WhisperError("too many samples");
    }
    p.vad = vad && library_filter_;
    p.vad_model_path = p.vad ? vad_file_.c_str() : nullptr;
    p.vad_params = filter_settings();
    SpeechOnly kept;
    std::span<const float> input = samples;
    if (vad && !library_filter_) {
        kept = _speech_only(samples);
        if (kept.samples.empty()) {
            return {};
        }
        if (kept.samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
            throw WhisperError("too many samples");
        }
        input = kept.samples;
    }
    const int rc = whisper_full(ctx_, p, input.data(), static_cast<int>(input.size()));
    if (rc != 0) {
        throw WhisperError("whisper.cpp failed to transcribe (code " + std::to_string(rc) + ")");
    }
    std::vector<Segment> out;
    const int n = whisper_full_n_segments(ctx_);
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        std::int64_t t0 = whisper_full_get_segment_t0(ctx_, i);
        std::int64_t t1 = whisper_full_get_segment_t1(ctx_, i);
        if (!kept.times.empty()) {
            // As whisper.cpp reports the times of audio it filtered itself, a segment lasting at least 10 cs.
            t0 = original_time(t0, kept.times);
            t1 = std::max(original_time(t1, kept.times), t0 + 10);
        }
        out.push_back({whisper_full_get_segment_text(ctx_, i), t0 * 10, t1 * 10});
    }
    return out;
}

} // namespace sayquill::whisper
