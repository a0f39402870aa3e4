// SPDX-License-Identifier: MIT
// The dictation controller: owns the settings, the engine, the microphone, the hooks and the tray icon, and runs
// the state machine that turns two presses into typed text.
#pragma once
#include "audio/recorder.h"
#include "config/config.h"
#include "polish/polish.h"
#include "shortcuts/hotkeys.h"
#include "speech/engine.h"
#include "ui/settings_host.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace sayquill {

class RecordingOverlay;

/// Controller states.
inline const QString IDLE = QStringLiteral("idle");
inline const QString RECORDING = QStringLiteral("recording");
inline const QString WORKING = QStringLiteral("working");

/// Colour of the tray icon's dot by state; "off" whenever dictation is switched off.
inline const std::map<QString, QString> STATE_COLOURS = {
    {IDLE, QStringLiteral("#4c8dff")},
    {RECORDING, QStringLiteral("#ff4d4d")},
    {WORKING, QStringLiteral("#ffb020")},
    {QStringLiteral("off"), QStringLiteral("#6b7280")},
};

/// The 64×64 tray image: the logo with the dot in its lower right corner, or the dot alone without a logo.
/// The logo is looked up at every call. Thread: GUI.
[[nodiscard]] QImage make_icon_image(const QString& colour);
[[nodiscard]] QIcon make_icon(const QString& colour);

/// Carries results from hook and background threads into the UI thread. Emitted elsewhere, a signal is queued
/// and delivered in order; emitted on the UI thread, its handler runs at once.
class Bridge final : public QObject {
    Q_OBJECT
  signals:
    void action(const QString& name);
    void state_changed(const QString& state);
    void engine_changed();
    void text_ready(const QString& text);
    void notice(const QString& message);
};

/// What tests change; the program uses the defaults.
struct AppOptions {
    engine::EngineOptions engine;
    polish::Route polish_route;
    /// How long a transcription waits for the model, polling every `model_poll`.
    std::chrono::milliseconds model_wait{120'000};
    std::chrono::milliseconds model_poll{200};
    /// Opens the microphone (device, pre-roll seconds, limit seconds, always on); throws when it cannot.
    std::function<std::unique_ptr<Recorder>(std::optional<int>, double, double, bool)> make_recorder;
    /// Off in tests that drive the controller through its `Bridge` alone.
    bool start_hooks = true;
};

/// The application. Thread: GUI for every member, except that the engine, the transcription threads and the
/// hooks reach it only through `bridge`. A QApplication must exist before construction.
class SayquillApp final : public QObject, public SettingsHost {
    Q_OBJECT
  public:
    explicit SayquillApp(Config config, AppOptions options = {});
    ~SayquillApp() override;

    // SettingsHost
    Config& config() override { return config_; }
    [[nodiscard]] engine::EngineStatus engine_status() const override;
    ShortcutCapture& shortcut_capture() override;
    void apply_config(bool reopen_microphone = false) override;
    void reload_engine() override;
    void restart_idle_timer() override { _restart_idle_timer(); }
    void stop_idle_timer() override { idle_timer.stop(); }
    void notify(const QString& message) override { _notify(message); }

    /// Shows the settings window, building it on the first call.
    void show_settings();
    void toggle_enabled();
    void toggle_recording();
    void cancel_recording();
    /// Runs the event loop; 0 after `quit`.
    int run();
    void quit();

    void _on_hotkey(const QString& action);
    void _handle_action(const QString& action);
    void _start_recording(std::optional<std::size_t> mode_index = std::nullopt);
    void _stop_recording();
    void _paste(const QString& text);
    void _set_state(const QString& new_state);
    void _restart_idle_timer();
    void _drop_model();
    /// Asks the engine for `mode`'s model (the general one when the mode names none) on the configured device.
    void _load_model(const Mode& mode);
    void _open_microphone();
    void _build_tray();
    void _refresh_tray();
    void _notify(const QString& message);
    /// The settings window's status labels follow every tray refresh.
    void _refresh_window_status();
    void _show_overlay();
    void _hide_overlay();
    /// The hooks' table: the four global actions, then each mode's assigned shortcut as "mode:{index}".
    [[nodiscard]] Bindings _bindings() const;
    /// Transcription threads that have not finished yet (the process may not unwind under them).
    [[nodiscard]] int running_transcriptions() const { return transcriptions_->load(); }
    /// The same count, readable after the controller is gone.
    [[nodiscard]] std::shared_ptr<const std::atomic<int>> transcription_count() const { return transcriptions_; }

    QString state = IDLE;
    Bridge bridge;
    std::shared_ptr<engine::Engine> engine;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<HotkeyManager> hotkeys;
    QTimer idle_timer;
    QSystemTrayIcon* tray = nullptr;
    QAction* settings_action = nullptr;
    QAction* toggle_action = nullptr;
    QPointer<QWidget> window;
    RecordingOverlay* overlay = nullptr;

  private:
    struct Link;
    class Capture;

    Config config_;
    AppOptions options_;
    /// Emissions from threads that may outlive this object go through here; emptied by the destructor.
    std::shared_ptr<Link> link_;
    std::shared_ptr<std::atomic<int>> transcriptions_;
    std::unique_ptr<Capture> capture_;
    std::unique_ptr<QMenu> menu_;
    /// The mode of the recording in progress (index into `modes` when started by a mode's shortcut).
    std::optional<std::size_t> recording_mode_;
    bool quit_requested_ = false;
};

} // namespace sayquill
