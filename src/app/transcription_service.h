// SPDX-License-Identifier: MIT
// The recognition as the controller sees it: the engine and the polishing behind TranscriptionService.
#pragma once

#include "app/dictation_parts.h"
#include "app/invented_phrases.h"
#include "polish/polish.h"
#include "speech/engine.h"

#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace sayquill {

class Bridge;

/// The engine client and the transcription threads. The engine's change callback and each transcription's
/// outcome reach the GUI thread through the bridge (`engine_changed`; `text_ready`, or `notice` then
/// `state_changed("idle")`); after this object is gone the threads still running emit nothing.
/// Thread: GUI, except where noted.
class EngineTranscription final : public TranscriptionService {
  public:
    /// `config` is the owner's live record (model, device); it and `bridge` outlive this object. `phrases`: the
    /// invented phrases every transcription takes away (may be null).
    EngineTranscription(const Config& config, Bridge& bridge, engine::EngineOptions engine_options,
                        polish::Route polish_route, std::chrono::milliseconds model_wait,
                        std::shared_ptr<const InventedPhrases> phrases, LogFn log);
    ~EngineTranscription() override;

    void prepare(const Mode& mode) override;
    void start(TranscriptionRequest request) override;
    bool unload() override;
    void recording_started(const ConfigSnapshot& settings) override;
    void recording_dropped() override;

    /// The recording in progress from sample `from` on (empty without one): read every FEED_INTERVAL while a
    /// recording goes on and sent to the recognition process, which recognises a long dictation's parts at its
    /// pauses. Unset: every recording is recognised whole after its stop.
    using LiveAudio = std::function<std::vector<float>(std::size_t from)>;
    void set_live_audio(LiveAudio audio) { live_audio_ = std::move(audio); }
    static constexpr std::chrono::milliseconds FEED_INTERVAL{250};

    /// The engine's status, read as one value.
    [[nodiscard]] engine::EngineStatus status() const;
    /// The engine's status as the tray says it.
    [[nodiscard]] QString detail() const;
    [[nodiscard]] engine::Engine& engine() { return *engine_; }
    /// Transcription threads that have not finished; readable after this object is gone. Thread: any.
    [[nodiscard]] std::shared_ptr<const std::atomic<int>> running() const { return running_; }

  private:
    struct Link;
    /// Sends what the recording gained since the last call; opens the stream once the model is ready.
    void _feed();
    /// The stream of the recording in progress, handed over; null when there is none.
    std::shared_ptr<engine::Stream> _take_stream();

    const Config& config_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<engine::Engine> engine_;
    polish::Route polish_route_;
    std::chrono::milliseconds model_wait_;
    std::shared_ptr<const InventedPhrases> phrases_;
    LogFn log_;
    std::shared_ptr<std::atomic<int>> running_;
    LiveAudio live_audio_;
    std::unique_ptr<QTimer> feed_timer_;
    std::optional<ConfigSnapshot> live_settings_; // of the recording in progress
    std::unique_ptr<engine::Stream> stream_;
};

} // namespace sayquill
