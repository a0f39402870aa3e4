// SPDX-License-Identifier: MIT
// The Whisper front end over whisper.cpp: one loaded model and its transcription call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct whisper_context;
struct whisper_vad_context;
struct whisper_vad_params;
struct whisper_vad_context_params;

namespace sayquill::whisper {

/// whisper.cpp refused a model, a device or a transcription.
class WhisperError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// One piece of a transcript and where it lies in the recording, in milliseconds from its start.
struct Segment {
    std::string text;
    std::int64_t t0_ms = 0;
    std::int64_t t1_ms = 0;
};

/// Whether ggml reports a GPU (or integrated GPU) device in this process. Thread: any.
[[nodiscard]] bool has_gpu_device();

/// True when decoding on an NVIDIA GPU can work here: ggml reports a GPU device and the cuBLAS 12 runtime loads.
/// Runs the CUDA folder set-up first. Never fails. Thread: GUI (it may load libraries).
[[nodiscard]] bool cuda_available();

/// How long the OpenMP runtime's waiting threads spin before they sleep (`GOMP_SPINCOUNT`, in spins).
constexpr const char* SPIN_COUNT = "10000";

/// Asks the OpenMP runtime of processes started from now on (the recognition process) to let waiting threads spin
/// only briefly (`SPIN_COUNT`) before they sleep, unless the environment already sets `OMP_WAIT_POLICY` or
/// `GOMP_SPINCOUNT`. Call before starting them; the runtime reads it when it is loaded. Thread: the main thread,
/// before others exist.
void prefer_passive_waits();

/// The voice-activity filter's settings, the same for every model family. Thread: any.
[[nodiscard]] whisper_vad_params filter_settings();

/// A context of the voice-activity filter of our own (the pause search, both front ends): one thread.
/// Thread: any.
[[nodiscard]] whisper_vad_context_params filter_context_settings();

/// The narrow name whisper.cpp opens `file` by (it takes no other): UTF-8 where MSVC built it, which converts it
/// back; elsewhere the C library's name for the file (on Windows its ANSI or short form). Throws WhisperError,
/// naming the file, when the file has no such name. Thread: any.
[[nodiscard]] std::string library_file_name(const std::filesystem::path& file);

/// The decoding threads a model uses unless told otherwise: one per processor the process may run on.
[[nodiscard]] int decode_threads();

/// A stretch of speech the voice-activity filter found, in centiseconds of the recording.
struct SpeechSpan {
    std::int64_t start_cs = 0;
    std::int64_t end_cs = 0;
};

/// One point of the map from a time in the speech-only audio to the recording's, in centiseconds.
struct TimePoint {
    std::int64_t kept_cs = 0;
    std::int64_t original_cs = 0;
};

/// The audio whisper.cpp decodes when it filters itself: each span (all but the last stretched by `overlap_s`,
/// clamped to the recording) with 0.1 s of silence after all but the last, and the map back to the recording's
/// times (sorted, one point per kept time). No spans give no samples. Thread: any.
struct SpeechOnly {
    std::vector<float> samples;
    std::vector<TimePoint> times;
};
[[nodiscard]] SpeechOnly speech_only(std::span<const float> samples, std::span<const SpeechSpan> spans,
                                     float overlap_s);

/// `kept_cs` of the speech-only audio as a time of the recording: between two points of `times` in proportion,
/// before the first or after the last that point's time; with no points, `kept_cs` itself. Thread: any.
[[nodiscard]] std::int64_t original_time(std::int64_t kept_cs, const std::vector<TimePoint>& times);

/// One model in memory. Thread: one at a time.
class WhisperModel final {
  public:
    /// Loads `model_file`; `on_gpu` asks for a GPU device and fails (WhisperError) when ggml has none, since
    /// whisper.cpp would otherwise fall back to the CPU silently. `vad_file` is the Silero model used when a
    /// transcription asks for voice-activity filtering.
    [[nodiscard]] static std::unique_ptr<WhisperModel> load(const std::filesystem::path& model_file,
                                                            const std::filesystem::path& vad_file, bool on_gpu);
    WhisperModel(const WhisperModel&) = delete;
    WhisperModel& operator=(const WhisperModel&) = delete;
    ~WhisperModel();

    /// The segments' texts as whisper.cpp gives them. `language` absent asks for detection; `initial_prompt`
    /// absent gives none. Decoding for dictation: beam search of 5, timestamps (kept out of the text), blank
    /// suppression, the usual temperature fallback (0, +0.2 up to 1). Throws WhisperError.
    [[nodiscard]] std::vector<std::string> transcribe(std::span<const float> samples,
                                                      const std::optional<std::string>& language, bool vad,
                                                      const std::optional<std::string>& initial_prompt);
    /// The same, with each segment's place in the recording.
    [[nodiscard]] std::vector<Segment> transcribe_segments(std::span<const float> samples,
                                                           const std::optional<std::string>& language, bool vad,
                                                           const std::optional<std::string>& initial_prompt);
    /// Threads for decoding; the default is decode_threads().
    void set_threads(int n) { threads_ = std::max(1, n); }
    /// Whether whisper.cpp filters the audio itself (its own four-thread filter context) instead of this model's
    /// one-thread context; the result is the same. For comparing the two.
    void set_library_filter(bool on) { library_filter_ = on; }

  private:
    WhisperModel(whisper_context* ctx, std::string vad_file);
    /// The speech of `samples` by the filter, on this model's filter context (opened at its first use).
    [[nodiscard]] SpeechOnly _speech_only(std::span<const float> samples);
    whisper_context* ctx_;
    whisper_vad_context* vad_ = nullptr;
    std::string vad_file_;
    int threads_;
    bool library_filter_ = false;
};

} // namespace sayquill::whisper
