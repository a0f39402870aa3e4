// SPDX-License-Identifier: MIT
// The dictation state machine: two presses around a recording, or one held press, become typed text.
#pragma once

#include "app/actions.h"
#include "app/dictation_parts.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <variant>

namespace sayquill {

/// Idle: waiting for a press. Recording: the microphone collects samples. Working: a recording is being
/// recognised and delivered.
enum class DictationState { Idle, Recording, Working };

/// "idle", "recording", "working".
[[nodiscard]] QString state_name(DictationState state);

/// A dictation shortcut held at least this long before its release stops the recording (hold to talk); a
/// shorter press leaves the recording running until the next press.
inline constexpr std::chrono::milliseconds HOLD_THRESHOLD{500};

/// Runs the state machine on the parts it is handed; holds nothing else (the settings record is the owner's).
///
/// Inputs (`handle`, `text_ready`, `transcription_failed`, `toggle_enabled`, `deliver_again`, `microphone_lost`)
/// run to completion one at a time: one that arrives while another runs (say, from a nested event loop during the
/// paste pause) or while a `ActionHold` exists waits in a queue and runs right after, in order of arrival; none is
/// dropped. An input's time is that of its arrival, so a press and its release that waited together keep their
/// distance.
/// Thread: GUI, every member.
class DictationController final : public QObject {
  public:
    /// Changes nothing and calls nothing: the owner opens the microphone and asks for the model afterwards.
    DictationController(Config& config, DictationParts parts);
    ~DictationController() override;
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    [[nodiscard]] DictationState state() const { return state_; }

    /// A shortcut's or the tray menu's action. The dictation shortcut's press that starts a recording takes the
    /// first mode whose `apps` list the focused window's program, else the current mode. With `hold_to_talk` on, the
    /// release of the dictation shortcut that started the recording stops it when the press was held at least
    /// HOLD_THRESHOLD; every other release does nothing.
    void handle(Action action);
    /// A transcription's final text: deliver it, then idle.
    void text_ready(const QString& text);
    /// A transcription ended without text (its notice was already shown): idle.
    void transcription_failed();
    /// Switches dictation off (cancelling a recording) or on, then shows and tells it.
    void toggle_enabled() { handle(Action{ActionKind::Enabled}); }
    /// Delivers a text of the recent ones again, in any state, into the window that has the focus.
    void deliver_again(const QString& text);
    /// The microphone's stream ended on its own; `reason` ("{kind}: {message}") goes to the log. A recording in
    /// progress ends as if stopped (what it holds is recognised) and the user is told; in every state the
    /// microphone is closed, and the next press opens the settings' device if it is back, else the default.
    void microphone_lost(const QString& reason);

    /// Opens the microphone again; a failure is logged ("microphone unavailable: ...") and told.
    void open_microphone();
    /// Asks for the current mode's model.
    void reload_engine();
    /// Arms the idle timer with `idle_minutes` (nothing when unloading is off).
    void restart_idle_timer();
    /// The idle timer's time-out: unloads the model in idle, else arms the timer again.
    void idle_timeout();

    /// While one exists, inputs wait (see the class). For the owner's nested waits that are not inputs of the
    /// controller: the key store and the key check of the settings window.
    class ActionHold {
      public:
        explicit ActionHold(DictationController& controller);
        ~ActionHold();
        ActionHold(const ActionHold&) = delete;
        ActionHold& operator=(const ActionHold&) = delete;

      private:
        DictationController& controller_;
    };

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct TextReady {
        QString text;
    };
    struct Again {
        QString text;
    };
    struct Failed {};
    struct Lost {
        QString reason;
    };
    using Input = std::variant<Action, TextReady, Again, Failed, Lost>;
    struct Queued {
        Input input;
        TimePoint at;
    };
    /// The edit by voice of the recording in progress: the selection its press copied (none: nothing selected).
    struct EditTarget {
        std::optional<QString> selection;
    };
    /// The press that started the recording, not yet released.
    struct Held {
        Action action;
        TimePoint at;
    };

    [[nodiscard]] TimePoint _now() const;
    void _post(Input input);
    void _drain();
    void _run(const Queued& queued);

    void _handle_action(Action action, TimePoint at);
    void _release(Action action, TimePoint at);
    void _toggle_enabled_now();
    void _toggle_recording(Action action, std::optional<std::size_t> mode_index, TimePoint at,
                           bool follows_window = false);
    void _toggle_edit(Action action, TimePoint at);
    /// `follows_window`: the mode was chosen by the focused window's program, and the overlay names it.
    void _start_recording(std::optional<std::size_t> mode_index, bool follows_window = false);
    /// The first mode that lists the focused window's program; none when no mode does (or none lists any).
    [[nodiscard]] std::optional<std::size_t> _mode_for_window();
    void _stop_recording();
    /// The settings of a recording: the current ones, with the mode of a mode's shortcut.
    [[nodiscard]] ConfigSnapshot _settings_for(std::optional<std::size_t> mode_index) const;
    void _cancel_recording();
    void _paste(const QString& text);
    void _deliver_again_now(const QString& text);
    void _microphone_lost_now(const QString& reason);
    void _set_state(DictationState state);
    void _load_model(const Mode& mode);
    /// Logs "microphone unavailable: {message}", closes the microphone when asked (a stream that failed to start),
    /// then tells the user.
    void _report_microphone(const std::exception& error, bool close_microphone);

    Config& config_;
    DictationParts parts_;
    DictationState state_ = DictationState::Idle;
    /// The mode of the recording in progress when a mode's shortcut started it.
    std::optional<std::size_t> recording_mode_;
    std::optional<EditTarget> recording_edit_;
    /// The text under way is an edit's words typed as a dictation, for want of a selection: its delivery is told.
    bool is_unselected_edit_ = false;
    std::optional<Held> held_;
    std::deque<Queued> pending_;
    int holds_ = 0;
    bool is_running_ = false;
};

using ActionHold = DictationController::ActionHold;

} // namespace sayquill
