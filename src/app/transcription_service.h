// SPDX-License-Identifier: MIT
// The recognition as the controller sees it: the engine and the polishing behind TranscriptionService.
#pragma once

#include "app/dictation_parts.h"
#include "app/invented_phrases.h"
#include "polish/polish.h"
#include "speech/engine.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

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

    /// The engine's status, read as one value.
    [[nodiscard]] engine::EngineStatus status() const;
    /// The engine's status as the tray says it.
    [[nodiscard]] QString detail() const;
    [[nodiscard]] engine::Engine& engine() { return *engine_; }
    /// Transcription threads that have not finished; readable after this object is gone. Thread: any.
    [[nodiscard]] std::shared_ptr<const std::atomic<int>> running() const { return running_; }

  private:
    struct Link;

    const Config& config_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<engine::Engine> engine_;
    polish::Route polish_route_;
    std::chrono::milliseconds model_wait_;
    std::shared_ptr<const InventedPhrases> phrases_;
    LogFn log_;
    std::shared_ptr<std::atomic<int>> running_;
};

} // namespace sayquill
