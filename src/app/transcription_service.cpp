// SPDX-License-Identifier: MIT
// The engine and the transcription threads behind TranscriptionService.
#include "app/transcription_service.h"

#include "app/bridge.h"
#include "app/transcription_job.h"
#include "platform/crash.h"
#include "ui/engine_text.h"

#include <mutex>
#include <thread>

namespace sayquill {

/// The bridge as seen from threads that may outlive the service.
struct EngineTranscription::Link {
    std::mutex m;
    Bridge* bridge = nullptr;

    template <class Fn> void emit_with(Fn&& fn) {
        const std::scoped_lock hold(m);
        if (bridge != nullptr) {
            std::forward<Fn>(fn)(*bridge);
        }
    }
};

EngineTranscription::EngineTranscription(const Config& config, Bridge& bridge, engine::EngineOptions engine_options,
                                         polish::Route polish_route, std::chrono::milliseconds model_wait,
                                         std::shared_ptr<const InventedPhrases> phrases, LogFn log)
    : config_(config), link_(std::make_shared<Link>()),
      engine_(std::make_shared<engine::Engine>(log, std::move(engine_options))), polish_route_(std::move(polish_route)),
      model_wait_(model_wait), phrases_(std::move(phrases)), log_(std::move(log)),
      running_(std::make_shared<std::atomic<int>>(0)), feed_timer_(std::make_unique<QTimer>()) {
    link_->bridge = &bridge;
    feed_timer_->setInterval(FEED_INTERVAL);
    QObject::connect(feed_timer_.get(), &QTimer::timeout, [this] { _feed(); });
}

EngineTranscription::~EngineTranscription() {
    const std::scoped_lock hold(link_->m);
    link_->bridge = nullptr;
}

void EngineTranscription::prepare(const Mode& mode) {
    const QString model = mode.model.isEmpty() ? config_.model : mode.model;
    engine_->ensure_loaded(model, config_.device,
                           [link = link_] { link->emit_with([](Bridge& b) { emit b.engine_changed(); }); });
}

void EngineTranscription::recording_started(const ConfigSnapshot& settings) {
    recording_dropped();
    if (live_audio_) {
        live_settings_ = settings;
        feed_timer_->start();
    }
}

void EngineTranscription::recording_dropped() {
    if (const auto stream = _take_stream()) {
        stream->cancel();
    }
}

void EngineTranscription::_feed() {
    if (!live_settings_) {
        return;
    }
    if (!stream_) {
        const RecognitionHint hint = hint_of(*live_settings_);
        stream_ = engine_->open_stream(hint.language, hint.gain, hint.words);
        if (!stream_) {
            return; // the model is still loading: the next tick tries again, with all that was recorded
        }
    }
    stream_->append(live_audio_(stream_->appended()));
}

std::shared_ptr<engine::Stream> EngineTranscription::_take_stream() {
    feed_timer_->stop();
    live_settings_.reset();
    return {std::move(stream_)};
}

void EngineTranscription::start(TranscriptionRequest request) {
    const RecognitionHint hint = hint_of(request.settings);
    std::optional<RecognitionHint> streamed_hint;
    if (live_settings_) {
        streamed_hint = hint_of(*live_settings_);
    }
    std::shared_ptr<engine::Stream> stream = _take_stream();
    if (stream && streamed_hint != hint) {
        // The settings changed during the recording: its parts were heard with the old ones.
        stream->cancel();
        stream.reset();
    }
    TranscriptionJob job{std::move(request), engine_, polish_route_, model_wait_, phrases_, std::move(stream)};
    running_->fetch_add(1);
    // Touches nothing of this object: the engine, the link and the count are shared, the rest is the job's.
    std::thread worker =
        platform::guarded_thread([job = std::move(job), link = link_, running = running_, log = log_]() mutable {
            struct Done {
                std::shared_ptr<std::atomic<int>> running;
                ~Done() { running->fetch_sub(1); }
            } done{running};
            const TranscriptionOutcome outcome = run_transcription(job, log);
            link->emit_with([&](Bridge& b) {
                if (outcome.text) {
                    emit b.text_ready(*outcome.text);
                } else {
                    // The notice is shown before the return to idle.
                    emit b.notice(outcome.notice);
                    emit b.state_changed(QStringLiteral("idle"));
                }
            });
        });
    worker.detach();
}

bool EngineTranscription::unload() {
    return engine_->unload();
}

engine::EngineStatus EngineTranscription::status() const {
    return engine_->status();
}

QString EngineTranscription::detail() const {
    return engine_status_text(engine_->status(), config_.unload_when_idle);
}

} // namespace sayquill
