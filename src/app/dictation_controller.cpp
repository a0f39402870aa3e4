// SPDX-License-Identifier: MIT
// The dictation state machine.
#include "app/dictation_controller.h"

#include "core/audio_format.h"

#include <QMetaObject>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace sayquill {

namespace {

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// The log's summary of a recording: "recorded {s}s, rms={rms}, peak={peak}". Not empty.
QString recording_summary(const std::vector<float>& samples, double seconds) {
    double squares = 0.0;
    float peak = 0.0f;
    for (const float x : samples) {
        squares += static_cast<double>(x) * static_cast<double>(x);
        peak = std::max(peak, std::fabs(x));
    }
    const double rms = std::sqrt(squares / static_cast<double>(samples.size()));
    return QStringLiteral("recorded %1s, rms=%2, peak=%3").arg(fixed(seconds, 1), fixed(rms, 4), fixed(peak, 3));
}

} // namespace

QString state_name(DictationState state) {
    switch (state) {
    case DictationState::Recording:
        return QStringLiteral("recording");
    case DictationState::Working:
        return QStringLiteral("working");
    case DictationState::Idle:
        break;
    }
    return QStringLiteral("idle");
}

DictationController::DictationController(Config& config, DictationParts parts)
    : config_(config), parts_(std::move(parts)) {}

DictationController::~DictationController() = default;

DictationController::ActionHold::ActionHold(DictationController& controller) : controller_(controller) {
    ++controller_.holds_;
}

DictationController::ActionHold::~ActionHold() {
    if (--controller_.holds_ > 0 || controller_.pending_.empty()) {
        return;
    }
    if (std::uncaught_exceptions() > 0) {
        // Unwinding (a failed save): the waiting inputs run from the event loop, not from under the error.
        QMetaObject::invokeMethod(
            &controller_, [c = &controller_] { c->_drain(); }, Qt::QueuedConnection);
        return;
    }
    controller_._drain();
}

void DictationController::handle(Action action) {
    _post(action);
}

void DictationController::text_ready(const QString& text) {
    _post(TextReady{text});
}

void DictationController::transcription_failed() {
    _post(Failed{});
}

void DictationController::deliver_again(const QString& text) {
    _post(Again{text});
}

void DictationController::microphone_lost(const QString& reason) {
    _post(Lost{reason});
}

DictationController::TimePoint DictationController::_now() const {
    return parts_.clock ? parts_.clock() : std::chrono::steady_clock::now();
}

void DictationController::_post(Input input) {
    pending_.push_back(Queued{std::move(input), _now()});
    _drain();
}

void DictationController::_drain() {
    if (holds_ > 0 || is_running_) {
        return;
    }
    is_running_ = true;
    struct Done {
        DictationController& c;
        ~Done() {
            c.is_running_ = false;
            if (std::uncaught_exceptions() > 0 && !c.pending_.empty()) {
                QMetaObject::invokeMethod(
                    &c, [p = &c] { p->_drain(); }, Qt::QueuedConnection);
            }
        }
    } done{*this};
    while (!pending_.empty() && holds_ == 0) {
        const Queued queued = std::move(pending_.front());
        pending_.pop_front();
        _run(queued);
    }
}

void DictationController::_run(const Queued& queued) {
    const Input& input = queued.input;
    if (const auto* action = std::get_if<Action>(&input)) {
        _handle_action(*action, queued.at);
    } else if (const auto* ready = std::get_if<TextReady>(&input)) {
        _paste(ready->text);
    } else if (const auto* again = std::get_if<Again>(&input)) {
        _deliver_again_now(again->text);
    } else if (const auto* lost = std::get_if<Lost>(&input)) {
        _microphone_lost_now(lost->reason);
    } else {
        is_unselected_edit_ = false;
        _set_state(DictationState::Idle);
    }
}

void DictationController::_handle_action(Action action, TimePoint at) {
    if (action.is_release) {
        _release(action, at);
        return;
    }
    switch (action.kind) {
    case ActionKind::Enabled:
        _toggle_enabled_now();
        break;
    case ActionKind::Dictate: {
        // The focused window's program chooses the mode at the press that starts a recording.
        const std::optional<std::size_t> by_window = state_ == DictationState::Idle ? _mode_for_window() : std::nullopt;
        _toggle_recording(action, by_window, at, by_window.has_value());
        break;
    }
    case ActionKind::Submit:
        parts_.text.press_enter();
        break;
    case ActionKind::Cancel:
        _cancel_recording();
        break;
    case ActionKind::Mode:
        if (action.mode < config_.modes.size()) {
            _toggle_recording(action, action.mode, at);
        }
        break;
    case ActionKind::Edit:
        _toggle_edit(action, at);
        break;
    }
}

void DictationController::_release(Action action, TimePoint at) {
    action.is_release = false;
    if (!held_ || held_->action != action) {
        return;
    }
    const TimePoint pressed_at = held_->at;
    held_.reset();
    if (config_.hold_to_talk && state_ == DictationState::Recording && at - pressed_at >= HOLD_THRESHOLD) {
        _stop_recording();
    }
}

void DictationController::_toggle_enabled_now() {
    parts_.hotkeys.set_enabled(!parts_.hotkeys.enabled());
    if (!parts_.hotkeys.enabled() && state_ == DictationState::Recording) {
        _cancel_recording();
    }
    parts_.view.refresh();
    parts_.view.announce_enabled(parts_.hotkeys.enabled());
}

void DictationController::_toggle_recording(Action action, std::optional<std::size_t> mode_index, TimePoint at,
                                            bool follows_window) {
    if (state_ == DictationState::Recording) {
        _stop_recording();
    } else if (state_ == DictationState::Idle) {
        _start_recording(mode_index, follows_window);
        if (state_ == DictationState::Recording) {
            held_ = Held{action, at};
        }
    }
}

void DictationController::_toggle_edit(Action action, TimePoint at) {
    if (state_ == DictationState::Idle && !config_.polish_available()) {
        parts_.notices.notify(EDIT_NEEDS_PROVIDER);
        return;
    }
    const bool is_starting = state_ == DictationState::Idle;
    _toggle_recording(action, std::nullopt, at);
    if (!is_starting || state_ != DictationState::Recording) {
        return;
    }
    parts_.view.label_overlay(EDIT_LABEL);
    // Copied with the recording already running, so that the wait for the window loses none of the words.
    recording_edit_ = EditTarget{parts_.text.copy_selection()};
}

std::optional<std::size_t> DictationController::_mode_for_window() {
    // The focus is asked for only when some mode lists a program.
    if (std::none_of(config_.modes.begin(), config_.modes.end(), [](const Mode& m) { return !m.apps.isEmpty(); })) {
        return std::nullopt;
    }
    const QStringList program = parts_.text.focused_program();
    if (program.isEmpty()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < config_.modes.size(); ++i) {
        if (config_.modes[i].serves(program)) {
            parts_.log(QStringLiteral("mode %1 follows the window of %2").arg(QString::number(i), program.first()));
            return i;
        }
    }
    return std::nullopt;
}

void DictationController::_start_recording(std::optional<std::size_t> mode_index, bool follows_window) {
    if (!parts_.microphone.is_open()) {
        open_microphone();
        if (!parts_.microphone.is_open()) {
            return;
        }
    }
    // Asked on every start, not only when nothing is loaded: after a mode's shortcut another model may be
    // served; the engine returns at once when this pair is loaded or loading.
    _load_model(mode_index ? config_.modes[*mode_index] : config_.current_mode());
    try {
        parts_.microphone.start();
    } catch (const std::exception& e) {
        // The stream of a microphone that is not kept open opens here; a device gone since start-up fails now.
        _report_microphone(e, true);
        return;
    }
    recording_mode_ = mode_index;
    _set_state(DictationState::Recording);
    parts_.transcription.recording_started(_settings_for(mode_index));
    parts_.cues.mark(RecordingMoment::Started);
    parts_.view.show_overlay(follows_window && mode_index ? config_.modes[*mode_index].name : QString());
}

ConfigSnapshot DictationController::_settings_for(std::optional<std::size_t> mode_index) const {
    ConfigSnapshot settings = config_.snapshot();
    if (mode_index && *mode_index < config_.modes.size()) {
        settings.mode = config_.modes[*mode_index];
    }
    return settings;
}

void DictationController::_stop_recording() {
    std::optional<std::vector<float>> samples = parts_.microphone.stop();
    parts_.cues.mark(RecordingMoment::Stopped);
    parts_.view.hide_overlay();
    held_.reset();
    const std::optional<std::size_t> mode_index = std::exchange(recording_mode_, std::nullopt);
    const std::optional<EditTarget> edit = std::exchange(recording_edit_, std::nullopt);
    if (!samples || samples->empty()) {
        parts_.transcription.recording_dropped();
        _set_state(DictationState::Idle);
        return;
    }
    const double seconds = static_cast<double>(samples->size()) / SAMPLE_RATE;
    parts_.log(recording_summary(*samples, seconds));
    if (seconds < config_.min_sec) {
        parts_.log(QStringLiteral("too short: %1s").arg(fixed(seconds, 2)));
        parts_.transcription.recording_dropped();
        _set_state(DictationState::Idle);
        return;
    }
    _set_state(DictationState::Working);

    TranscriptionRequest request;
    request.samples = std::move(*samples);
    request.seconds = seconds;
    request.settings = _settings_for(mode_index);
    if (edit) {
        request.selection = edit->selection;
        is_unselected_edit_ = !edit->selection;
    }
    parts_.transcription.start(std::move(request));
}

void DictationController::_cancel_recording() {
    if (state_ != DictationState::Recording) {
        return;
    }
    parts_.microphone.cancel();
    parts_.transcription.recording_dropped();
    parts_.cues.mark(RecordingMoment::Cancelled);
    parts_.view.hide_overlay();
    recording_mode_.reset();
    recording_edit_.reset();
    held_.reset();
    _set_state(DictationState::Idle);
    parts_.log(QStringLiteral("recording cancelled"));
}

void DictationController::_paste(const QString& text) {
    parts_.text.deliver(text);
    parts_.delivered.remember(text);
    if (std::exchange(is_unselected_edit_, false)) {
        parts_.notices.notify(EDIT_WITHOUT_SELECTION);
    }
    _set_state(DictationState::Idle);
}

void DictationController::_deliver_again_now(const QString& text) {
    // Plain typing: a recording or a recognition under way goes on.
    parts_.text.deliver(text);
    parts_.delivered.remember(text);
}

void DictationController::_microphone_lost_now(const QString& reason) {
    parts_.log(reason);
    if (state_ == DictationState::Recording) {
        _stop_recording();
        parts_.notices.notify(QStringLiteral("Микрофон отключён - распознаю записанное"));
    }
    parts_.microphone.stream_lost();
}

void DictationController::_set_state(DictationState state) {
    state_ = state;
    parts_.view.refresh();
    if (state_ == DictationState::Idle) {
        restart_idle_timer();
    }
}

void DictationController::restart_idle_timer() {
    if (!config_.unload_when_idle) {
        return;
    }
    parts_.idle_timer.start(config_.idle_timeout());
}

void DictationController::idle_timeout() {
    if (state_ != DictationState::Idle) {
        restart_idle_timer();
        return;
    }
    if (parts_.transcription.unload()) {
        parts_.view.refresh();
    }
}

void DictationController::open_microphone() {
    try {
        parts_.microphone.open();
    } catch (const std::exception& e) {
        _report_microphone(e, false);
    }
}

void DictationController::_report_microphone(const std::exception& error, bool close_microphone) {
    const QString message = QString::fromUtf8(error.what());
    parts_.log(QStringLiteral("microphone unavailable: ") + message);
    if (close_microphone) {
        parts_.microphone.close();
    }
    parts_.notices.notify(QStringLiteral("Микрофон недоступен: ") + message);
}

void DictationController::reload_engine() {
    _load_model(config_.current_mode());
}

void DictationController::_load_model(const Mode& mode) {
    parts_.transcription.prepare(mode);
}

} // namespace sayquill
