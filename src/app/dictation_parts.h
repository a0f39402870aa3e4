// SPDX-License-Identifier: MIT
// The small interfaces through which the dictation controller reaches the microphone, the recognition, the
// focused window, the sound, the user and the screen. The program hands it the real parts (app/sayquill_app.cpp),
// tests recording stand-ins.
#pragma once

#include "config/config.h"
#include "core/log_fn.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace sayquill {

/// The microphone. Thread: GUI, every member.
class Microphone {
  public:
    Microphone() = default;
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;
    virtual ~Microphone() = default;

    /// Closes any open recorder, then opens one with the current settings. Throws std::exception (its message for
    /// people) when the device cannot be opened; the microphone is closed then.
    virtual void open() = 0;
    [[nodiscard]] virtual bool is_open() const = 0;
    /// Starts a recording. Throws std::exception when the stream cannot start.
    virtual void start() = 0;
    /// Ends the recording: its samples (16 kHz mono), or none.
    [[nodiscard]] virtual std::optional<std::vector<float>> stop() = 0;
    /// Ends the recording and discards its samples.
    virtual void cancel() = 0;
    /// Closes and drops the recorder; harmless when closed.
    virtual void close() = 0;
    /// Its stream ended on its own (the device went away): closes it. Until a recording starts again, opening
    /// and starting take the system's default input when the settings' device does not open.
    virtual void stream_lost() = 0;
};

/// An edit by voice asked with no provider to rewrite the text: nothing is recorded or typed.
inline const QString EDIT_NEEDS_PROVIDER = QStringLiteral("Для правки голосом нужен провайдер на странице «Режимы»");
/// An edit by voice whose press found no selection: its words were typed as a dictation.
inline const QString EDIT_WITHOUT_SELECTION = QStringLiteral("Нет выделения - текст вставлен как диктовка");
/// The overlay's label while an edit by voice records.
inline const QString EDIT_LABEL = QStringLiteral("Правка");

/// What one transcription is given: the samples, their length, and the settings as they stood at the stop.
struct TranscriptionRequest {
    std::vector<float> samples;
    double seconds = 0.0;
    /// The mode of the recording (a mode shortcut's, else the current one) and the values read with it.
    ConfigSnapshot settings;
    /// An edit by voice: the selected text that the recognised words say how to rewrite; the answer replaces it.
    std::optional<QString> selection;
};

/// The recognition (the engine and the polishing). Thread: GUI, every member.
class TranscriptionService {
  public:
    TranscriptionService() = default;
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;
    virtual ~TranscriptionService() = default;

    /// Asks for `mode`'s model (the general one when the mode names none) on the configured device; returns at
    /// once and does nothing when that model is loaded or loading.
    virtual void prepare(const Mode& mode) = 0;
    /// Starts one transcription in the background and returns. It ends in exactly one call on the GUI thread of
    /// the controller's `text_ready` (the final text) or, after a notice for the user, `transcription_failed`.
    virtual void start(TranscriptionRequest request) = 0;
    /// Ends the recognition process to free its memory: true when there was one.
    virtual bool unload() = 0;
    /// A recording began with these settings: its audio may be recognised while it goes on. The recording ends
    /// in `start` or in `recording_dropped`.
    virtual void recording_started(const ConfigSnapshot& settings) { (void)settings; }
    /// The recording began with `recording_started` was cancelled or too short: nothing of it is recognised.
    virtual void recording_dropped() {}
};

/// The focused window. Thread: GUI.
class TextSink {
  public:
    TextSink() = default;
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    virtual ~TextSink() = default;

    /// Types the text, with the clipboard as fallback; may wait in a nested event loop (the paste pause).
    virtual void deliver(const QString& text) = 0;
    /// Presses and releases Enter.
    virtual void press_enter() = 0;
    /// The focused window's selected text, copied through the clipboard (which is put back); none when nothing is
    /// selected. Waits a short while in a nested event loop.
    virtual std::optional<QString> copy_selection() = 0;
    /// The names of the program whose window has the focus, the one to show first (a Windows executable's file
    /// name; an X11 window's class and instance); empty when it cannot be told.
    [[nodiscard]] virtual QStringList focused_program() = 0;
};

/// The texts delivered in this run, kept for the tray's recent texts in memory only. Thread: GUI.
class DeliveredTexts {
  public:
    DeliveredTexts() = default;
    DeliveredTexts(const DeliveredTexts&) = delete;
    DeliveredTexts& operator=(const DeliveredTexts&) = delete;
    virtual ~DeliveredTexts() = default;

    /// `text` was just delivered (or delivered again): it becomes the newest.
    virtual void remember(const QString& text) = 0;
};

/// The moments of a recording that the sound marks.
enum class RecordingMoment { Started, Stopped, Cancelled };

/// Lowered playback volume and the start and stop cues, as the settings ask. Thread: GUI.
class Cues {
  public:
    Cues() = default;
    Cues(const Cues&) = delete;
    Cues& operator=(const Cues&) = delete;
    virtual ~Cues() = default;

    /// Started: lower the volume, start cue. Stopped: volume back, stop cue. Cancelled: volume back only.
    virtual void mark(RecordingMoment moment) = 0;
};

/// Messages for the user (tray balloons). Thread: GUI.
class Notices {
  public:
    Notices() = default;
    Notices(const Notices&) = delete;
    Notices& operator=(const Notices&) = delete;
    virtual ~Notices() = default;

    virtual void notify(const QString& message) = 0;
};

/// What shows the controller's state: the tray and the recording overlay. Thread: GUI.
class DictationView {
  public:
    DictationView() = default;
    DictationView(const DictationView&) = delete;
    DictationView& operator=(const DictationView&) = delete;
    virtual ~DictationView() = default;

    /// The state or the on/off switch changed: show it.
    virtual void refresh() = 0;
    /// Dictation was switched on or off by the user: tell it.
    virtual void announce_enabled(bool is_enabled) = 0;
    /// Shows the recording overlay; a `label` that is not empty names the recording's mode on it.
    virtual void show_overlay(const QString& label) = 0;
    virtual void hide_overlay() = 0;
    /// Names what the overlay shown records (an edit); hiding the overlay clears it.
    virtual void label_overlay(const QString& label) = 0;
};

/// The single-shot idle timer; its time-out calls the controller's `idle_timeout`. Thread: GUI.
class IdleTimer {
  public:
    IdleTimer() = default;
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;
    virtual ~IdleTimer() = default;

    /// (Re)starts the countdown.
    virtual void start(std::chrono::milliseconds timeout) = 0;
    virtual void stop() = 0;
};

/// Dictation's on/off switch (the hooks' `enabled` flag). Thread: GUI.
class DictationSwitch {
  public:
    DictationSwitch() = default;
    DictationSwitch(const DictationSwitch&) = delete;
    DictationSwitch& operator=(const DictationSwitch&) = delete;
    virtual ~DictationSwitch() = default;

    [[nodiscard]] virtual bool enabled() const = 0;
    virtual void set_enabled(bool is_enabled) = 0;
};

/// The time on the steady clock, for how long a shortcut was held.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

/// Everything the controller is handed; all of it outlives the controller. An empty `clock` is the steady clock.
struct DictationParts {
    Microphone& microphone;
    TranscriptionService& transcription;
    TextSink& text;
    DeliveredTexts& delivered;
    Cues& cues;
    Notices& notices;
    DictationView& view;
    IdleTimer& idle_timer;
    DictationSwitch& hotkeys;
    LogFn log;
    SteadyClock clock;
};

} // namespace sayquill
