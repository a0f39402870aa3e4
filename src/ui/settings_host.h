// SPDX-License-Identifier: MIT
// What the settings window needs of the application that owns it.
#pragma once
#include "speech/engine.h"
#include "ui/widgets.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace sayquill {

struct Config;

/// The owner of the live settings record, the engine, the hooks and the idle timer: `SayquillApp` in the
/// program, a recording stand-in in tests. Thread: GUI, every member.
class SettingsHost {
  public:
    SettingsHost() = default;
    SettingsHost(const SettingsHost&) = delete;
    SettingsHost& operator=(const SettingsHost&) = delete;
    virtual ~SettingsHost() = default;

    /// The live settings record. The window edits it in place through `Config::change`, so that a transcription
    /// taking a snapshot meanwhile sees each value whole.
    virtual Config& config() = 0;
    /// The engine's status, read as one value.
    [[nodiscard]] virtual engine::EngineStatus engine_status() const = 0;
    /// Records the next global press for a shortcut button (the hotkey manager).
    virtual ShortcutCapture& shortcut_capture() = 0;
    /// Saves the record, hands the global shortcuts to the hooks, reopens the microphone when asked, and asks
    /// the engine for the current mode's model. A failed save throws ConfigError and changes nothing else.
    virtual void apply_config(bool reopen_microphone = false) = 0;
    /// Starts loading the current mode's model on the configured device.
    virtual void reload_engine() = 0;
    /// Arms the idle timer (nothing when unloading is off).
    virtual void restart_idle_timer() = 0;
    /// Stops the idle timer.
    virtual void stop_idle_timer() = 0;
    /// A tray notice.
    virtual void notify(const QString& message) = 0;
    /// Runs `wait`, a step that waits in a nested event loop (the key store, the key check), with the owner's
    /// dictation actions held back: those that arrive meanwhile run after it returns, in order, never inside it.
    virtual void hold_actions_while(const std::function<void()>& wait) = 0;
    /// The programs of the last windows dictated into in this run, newest first, each once (memory only).
    [[nodiscard]] virtual QStringList recent_programs() const = 0;
};

} // namespace sayquill
