// SPDX-License-Identifier: MIT
// The application: builds the parts (engine, microphone, hooks, tray, idle timer), hands them to the dictation
// controller and wires their signals; the settings window's host.
#pragma once

#include "app/audio_parts.h"
#include "app/bridge.h"
#include "app/dictation_controller.h"
#include "app/transcription_service.h"
#include "app/tray.h"
#include "config/config.h"
#include "polish/polish.h"
#include "shortcuts/hotkeys.h"
#include "speech/engine.h"
#include "ui/settings_host.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

class QWidget;

namespace sayquill {

class RecordingOverlay;

/// What tests change; the program uses the defaults.
struct AppOptions {
    engine::EngineOptions engine;
    polish::Route polish_route;
    /// How long a transcription waits for the model.
    std::chrono::milliseconds model_wait{120'000};
    /// Opens the microphone; empty: the system's input devices.
    RecorderFactory make_recorder;
    /// Off in tests that drive the application through its `bridge()` alone.
    bool start_hooks = true;
    /// The file of Whisper's invented phrases; empty: the one shipped in the program's "assets" folder.
    QString invented_phrases;
};

/// The application. Construction, in this order: the bridge, the engine client, the hooks (started), the idle
/// timer, the tray icon, the microphone, and the model load (only when models are not unloaded when idle).
/// Thread: GUI for every member; the engine, the transcription threads and the hooks reach it only through
/// the bridge. A QApplication must exist before construction.
class SayquillApp final : public QObject, public SettingsHost {
    Q_OBJECT
  public:
    explicit SayquillApp(Config config, AppOptions options = {});
    ~SayquillApp() override;
    SayquillApp(const SayquillApp&) = delete;
    SayquillApp& operator=(const SayquillApp&) = delete;

    // SettingsHost
    Config& config() override { return config_; }
    [[nodiscard]] engine::EngineStatus engine_status() const override;
    ShortcutCapture& shortcut_capture() override;
    void apply_config(bool reopen_microphone = false) override;
    void reload_engine() override;
    void restart_idle_timer() override;
    void stop_idle_timer() override { idle_timer_.stop(); }
    void notify(const QString& message) override;
    void hold_actions_while(const std::function<void()>& wait) override;
    [[nodiscard]] QStringList recent_programs() const override;

    /// Shows the settings window, building it on the first call.
    void show_settings();
    /// Runs the event loop; 0 after `quit`.
    int run();
    /// Stops the hooks, closes the microphone, puts the volume back, hides the icon and leaves the event loop.
    void quit();
    /// Transcription threads that have not finished yet (the process may not unwind under them).
    [[nodiscard]] int running_transcriptions() const { return transcription_count()->load(); }
    /// The same count, readable after the application is gone.
    [[nodiscard]] std::shared_ptr<const std::atomic<int>> transcription_count() const;

    // The parts, for the program's wiring and for tests.
    [[nodiscard]] DictationController& controller() { return *controller_; }
    [[nodiscard]] Bridge& bridge() { return bridge_; }
    [[nodiscard]] engine::Engine& engine();
    /// The open recorder, or null.
    [[nodiscard]] Recorder* recorder() const { return microphone_.recorder(); }
    [[nodiscard]] QTimer& idle_timer() { return idle_timer_; }
    [[nodiscard]] TrayPresenter& tray() { return *tray_; }
    /// The settings window once built, else null.
    [[nodiscard]] QWidget* window() const { return window_.data(); }

  private:
    struct Parts;

    /// Tray and settings window follow the state, the on/off switch and the engine's detail.
    void _refresh_tray();
    /// Mouse buttons from their devices while the user has opted in (Wayland only).
    void _hear_device_buttons();
    void _show_overlay(const QString& label);
    void _hide_overlay();

    Config config_;
    AppOptions options_;
    Bridge bridge_;
    std::unique_ptr<EngineTranscription> transcription_;
    std::unique_ptr<HotkeyManager> hotkeys_;
    QTimer idle_timer_;
    RecorderMicrophone microphone_;
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<DictationController> controller_;
    std::unique_ptr<TrayPresenter> tray_;
    std::unique_ptr<RecordingOverlay> overlay_;
    QPointer<QWidget> window_;
    bool quit_requested_ = false;
};

} // namespace sayquill
