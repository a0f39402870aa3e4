// SPDX-License-Identifier: MIT
// Recognition while the user still speaks: a long recording is cut at its pauses and each part recognised as
// soon as it is complete, so that only the rest is left for the stop.
#pragma once

#include "speech/front_end.h"

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <whisper.h>

namespace sayquill::streaming {

/// Samples per second of every recording.
inline constexpr std::size_t RATE = 16000;

/// When a part ends: after at least `speech_sec` of speech, in the middle of the first pause of at least
/// `pause_sec`.
struct CutRule {
    double speech_sec = 20.0;
    double pause_sec = 1.0;
};

/// One stretch of speech, in samples from the start of the audio the filter heard.
struct Stretch {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Stretch&) const = default;
};

/// Where the first part of `n` samples ends, given their speech stretches in order: the middle of the first pause
/// of at least `rule.pause_sec` that follows at least `rule.speech_sec` of speech. A pause that runs to the end of
/// what was heard counts with its length so far. Absent when there is no such pause yet.
[[nodiscard]] std::optional<std::size_t> find_cut(const std::vector<Stretch>& speech, std::size_t n,
                                                  const CutRule& rule = {});

/// The filter's settings for finding pauses rather than trimming them: the front end's threshold, so that both
/// agree on what is speech, no padding, and a silence of a few hundred milliseconds already ends a stretch.
[[nodiscard]] whisper_vad_params pause_settings();

/// The Silero voice-activity model, heard as the audio arrives: each call judges only the new audio, the model's
/// state and the speech/silence segmentation carried forward, so that what it has found after any number of calls
/// is what whisper.cpp's filter with `pause_settings` finds over all of it at once. Thread: one at a time.
class PauseFinder final {
  public:
    /// Samples of one judgement of the model.
    static constexpr std::size_t WINDOW = 512;

    /// Throws std::runtime_error when the model does not load.
    explicit PauseFinder(const std::filesystem::path& vad_file);
    ~PauseFinder();
    PauseFinder(const PauseFinder&) = delete;
    PauseFinder& operator=(const PauseFinder&) = delete;

    /// Forgets what was heard: the next samples begin new audio.
    void restart();
    /// Hears samples that follow those heard before. Whole windows are judged; a shorter tail waits for the next
    /// call. Throws std::runtime_error when the filter fails.
    void hear(std::span<const float> samples);
    /// Samples judged so far, a multiple of WINDOW.
    [[nodiscard]] std::size_t judged() const { return windows_ * WINDOW; }
    /// The speech stretches of what was judged, in order.
    [[nodiscard]] std::vector<Stretch> speech() const;

  private:
    void _judge(float probability);

    whisper_vad_context* ctx_;
    float threshold_;
    float silence_threshold_;
    std::vector<float> tail_; // samples short of a whole window
    std::size_t windows_ = 0;
    std::vector<Stretch> ended_; // closed stretches, those less than a merge gap apart already joined
    bool in_speech_ = false;
    std::size_t speech_from_ = 0;
    std::optional<std::size_t> silent_from_; // where a silence inside the open stretch began
};

/// The segments of one transcription as the whole-recording path gives them: each trimmed, joined by single
/// blanks.
[[nodiscard]] QString join_segments(const std::vector<std::string>& segments);

/// The hint for a part after the first: the vocabulary's prompt, then the end of the text recognised before it
/// (at most `CONTEXT_CHARS`, from a word's start), so that the vocabulary is not pushed out of the model's
/// window. Absent when both are empty.
inline constexpr qsizetype CONTEXT_CHARS = 200;
[[nodiscard]] std::optional<std::string> part_prompt(const std::optional<std::string>& vocabulary,
                                                     const QString& before);

/// The most samples one streaming request holds, as many as one whole request can carry.
inline constexpr std::size_t MAX_STREAM_SAMPLES = std::size_t{8} * 1024u * 1024u;

/// One recording that arrives while it is made. A thread of its own looks for pauses in what has arrived and
/// recognises each complete part at once (the vocabulary and the text before it as the hint); `finish`
/// recognises the rest. Without a cut the rest is the whole recording, recognised as one request would be.
/// Thread: `append`, `finish` and the destructor from one thread; the model is used under `model_lock`.
class Session final {
  public:
    /// `model`, `model_lock` and `finder` outlive the session.
    Session(front_end::FrontEnd& model, std::mutex& model_lock, PauseFinder& finder,
            std::optional<std::string> language, std::optional<std::string> vocabulary_prompt, CutRule rule = {});
    /// Stops: the part under way is recognised to its end and thrown away with the others.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Samples that follow those appended before (gain already applied). Throws std::length_error past
    /// MAX_STREAM_SAMPLES; the session is failed then.
    void append(std::span<const float> samples);
    /// Samples appended so far.
    [[nodiscard]] std::size_t size() const;
    /// Waits for the part under way, recognises the rest, and gives the parts' texts in order (an empty part
    /// gives an empty text). Throws the first failure of any part. Once only.
    [[nodiscard]] QStringList finish();
    /// Parts recognised so far (for tests and the figures).
    [[nodiscard]] std::size_t parts_done() const;

  private:
    void _run();
    std::optional<std::size_t> _search(std::unique_lock<std::mutex>& hold);
    QString _recognise(std::span<const float> samples, const QString& before);

    front_end::FrontEnd& model_;
    std::mutex& model_lock_;
    PauseFinder& finder_;
    const std::optional<std::string> language_;
    const std::optional<std::string> vocabulary_prompt_;
    const CutRule rule_;

    mutable std::mutex lock_; // guards everything below
    std::condition_variable changed_;
    std::vector<float> audio_;
    std::size_t cut_at_ = 0;  // where the uncut rest begins
    std::size_t heard_ = 0;   // audio handed to the pause finder, which has heard it from the cut on
    std::size_t checked_ = 0; // audio looked at by the last search for a pause
    QStringList parts_;
    std::exception_ptr failure_;
    bool is_finishing_ = false;
    bool is_stopping_ = false;
    bool is_done_ = false;
    std::thread thread_;
};

} // namespace sayquill::streaming
