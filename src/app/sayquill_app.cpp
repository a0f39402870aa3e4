// SPDX-License-Identifier: MIT
// The application's wiring: the real parts behind the controller's interfaces, the bridge's signals, the
// settings window's host.
#include "app/sayquill_app.h"

#include "app/log.h"
#include "app/recent_texts.h"
#include "audio/sound.h"
#include "inserter/inserter.h"
#include "platform/desktop_session.h"
#include "platform/window_integrity.h"
#include "ui/overlay.h"
#include "ui/settings.h"

#include <QApplication>
#include <QTimer>

namespace sayquill {

namespace {

const LogFn LOG = [](const QString& line) { log(line); };

/// Shortcut buttons record through the hooks.
class HookCapture final : public ShortcutCapture {
  public:
    explicit HookCapture(HotkeyManager& hotkeys) : hotkeys_(hotkeys) {}
    void capture(Callback callback) override { hotkeys_.capture(std::move(callback)); }
    // On Wayland the desktop holds the shortcuts and our window alone sees the keys.
    [[nodiscard]] bool window_keys() const override {
        return platform::desktop_session() == platform::DesktopSession::Wayland;
    }

  private:
    HotkeyManager& hotkeys_;
};

/// Notices pass through the bridge, where the tray (and a test) receive them.
class BridgeNotices final : public Notices {
  public:
    explicit BridgeNotices(Bridge& bridge) : bridge_(bridge) {}
    void notify(const QString& message) override { emit bridge_.notice(message); }

  private:
    Bridge& bridge_;
};

/// Typing into the focused window; a target that would drop the text unseen (an elevated one) gets a notice. The
/// program of each window typed into is kept among the recent ones.
class InserterSink final : public TextSink {
  public:
    InserterSink(Notices& notices, DeliveredTexts& programs) : notices_(notices), programs_(programs) {}
    void deliver(const QString& text) override {
        if (const QStringList program = focused_program(); !program.isEmpty() && !text.isEmpty()) {
            programs_.remember(program.first());
        }
        inserter::deliver(text, LOG, [this](const QString& message) { notices_.notify(message); });
    }
    void press_enter() override { inserter::press(QStringLiteral("enter"), LOG); }
    std::optional<QString> copy_selection() override { return inserter::copy_selection(LOG); }
    QStringList focused_program() override {
        QStringList names;
        for (const std::string& name : platform::foreground_program()) {
            names << QString::fromStdString(name);
        }
        return names;
    }

  private:
    Notices& notices_;
    DeliveredTexts& programs_;
};

class QtIdleTimer final : public IdleTimer {
  public:
    explicit QtIdleTimer(QTimer& timer) : timer_(timer) {}
    void start(std::chrono::milliseconds timeout) override { timer_.start(timeout); }
    void stop() override { timer_.stop(); }

  private:
    QTimer& timer_;
};

class HookSwitch final : public DictationSwitch {
  public:
    explicit HookSwitch(HotkeyManager& hotkeys) : hotkeys_(hotkeys) {}
    [[nodiscard]] bool enabled() const override { return hotkeys_.enabled(); }
    void set_enabled(bool is_enabled) override { hotkeys_.set_enabled(is_enabled); }

  private:
    HotkeyManager& hotkeys_;
};

/// The tray and the overlay as the controller's view.
class AppView final : public DictationView {
  public:
    AppView(std::function<void()> refresh, std::function<void(bool)> announce, std::function<void(const QString&)> show,
            std::function<void()> hide, std::function<void(const QString&)> label)
        : refresh_(std::move(refresh)), announce_(std::move(announce)), show_(std::move(show)), hide_(std::move(hide)),
          label_(std::move(label)) {}
    void refresh() override { refresh_(); }
    void announce_enabled(bool is_enabled) override { announce_(is_enabled); }
    void show_overlay(const QString& label) override { show_(label); }
    void hide_overlay() override { hide_(); }
    void label_overlay(const QString& label) override { label_(label); }

  private:
    std::function<void()> refresh_;
    std::function<void(bool)> announce_;
    std::function<void(const QString&)> show_;
    std::function<void()> hide_;
    std::function<void(const QString&)> label_;
};

/// An action as the desktop's shortcut settings list it: the title of its row on the "Кнопки" page, or its mode's.
QString action_title(const Config& config, const QString& action) {
    for (const ShortcutRowText& row : SHORTCUT_ROWS) {
        if (row.action == action) {
            return row.title;
        }
    }
    if (const std::optional<Action> parsed = parse_action(action);
        parsed && parsed->kind == ActionKind::Mode && parsed->mode < config.modes.size()) {
        return QStringLiteral("Диктовка в режиме «%1»").arg(config.modes[parsed->mode].name);
    }
    return action;
}

} // namespace

struct SayquillApp::Parts {
    Parts(SayquillApp& app, HotkeyManager& hotkeys)
        : capture(hotkeys), recent([&app] {
              if (app.tray_) {
                  app.tray_->show_recent(app.parts_->recent.texts());
              }
          }),
          programs(
              [&app] {
                  if (auto* settings = qobject_cast<SettingsWindow*>(app.window_.data())) {
                      settings->show_recent_programs();
                  }
              },
              RECENT_PROGRAM_COUNT),
          cues(app.config_, LOG), notices(app.bridge_), text(notices, programs), timer(app.idle_timer_),
          on_off(hotkeys),
          view([&app] { app._refresh_tray(); },
               [&app](bool is_enabled) {
                   if (app.tray_) {
                       app.tray_->announce_enabled(is_enabled);
                   }
               },
               [&app](const QString& label) { app._show_overlay(label); }, [&app] { app._hide_overlay(); },
               [&app](const QString& label) {
                   if (app.overlay_) {
                       app.overlay_->set_label(label);
                   }
               }) {}

    HookCapture capture;
    RecentTexts recent;
    RecentTexts programs;
    SoundCues cues;
    BridgeNotices notices;
    InserterSink text;
    QtIdleTimer timer;
    HookSwitch on_off;
    AppView view;
};

SayquillApp::SayquillApp(Config config, AppOptions options)
    : config_(std::move(config)), options_(std::move(options)),
      microphone_(config_, options_.make_recorder,
                  [this](const QString& reason) { emit bridge_.microphone_lost(reason); }) {
    QApplication::setQuitOnLastWindowClosed(false);
    // Read once at start: a file edited while the program runs takes effect at the next start.
    auto phrases = std::make_shared<const InventedPhrases>(InventedPhrases::load(
        options_.invented_phrases.isEmpty() ? asset(INVENTED_PHRASES_FILE) : options_.invented_phrases, LOG));
    transcription_ = std::make_unique<EngineTranscription>(config_, bridge_, options_.engine, options_.polish_route,
                                                           options_.model_wait, std::move(phrases), LOG);
    transcription_->set_live_audio([this](std::size_t from) { return microphone_.samples_since(from); });

    hotkeys_ = std::make_unique<HotkeyManager>(
        action_bindings(config_), [this](const QString& action) { emit bridge_.action(action); }, LOG,
        [this](const QString& action) { return action_title(config_, action); },
        [this](const QString& message) { emit bridge_.notice(message); });
    parts_ = std::make_unique<Parts>(*this, *hotkeys_);
    controller_ = std::make_unique<DictationController>(config_, DictationParts{microphone_,
                                                                                *transcription_,
                                                                                parts_->text,
                                                                                parts_->recent,
                                                                                parts_->cues,
                                                                                parts_->notices,
                                                                                parts_->view,
                                                                                parts_->timer,
                                                                                parts_->on_off,
                                                                                LOG,
                                                                                {}});

    connect(&bridge_, &Bridge::action, this, [this](const QString& name) {
        if (const std::optional<Action> action = parse_action(name)) {
            controller_->handle(*action);
        }
    });
    connect(&bridge_, &Bridge::state_changed, this, [this](const QString& state) {
        if (state == state_name(DictationState::Idle)) {
            controller_->transcription_failed();
        }
    });
    connect(&bridge_, &Bridge::engine_changed, this, &SayquillApp::_refresh_tray);
    connect(&bridge_, &Bridge::text_ready, this, [this](const QString& text) { controller_->text_ready(text); });
    connect(&bridge_, &Bridge::microphone_lost, this,
            [this](const QString& reason) { controller_->microphone_lost(reason); });
    connect(&bridge_, &Bridge::notice, this, &SayquillApp::notify);

    if (options_.start_hooks) {
        hotkeys_->start();
    }

    idle_timer_.setSingleShot(true);
    connect(&idle_timer_, &QTimer::timeout, this, [this] { controller_->idle_timeout(); });

    tray_ = std::make_unique<TrayPresenter>();
    connect(tray_.get(), &TrayPresenter::settings_requested, this, &SayquillApp::show_settings);
    connect(tray_.get(), &TrayPresenter::toggle_requested, this, [this] { controller_->toggle_enabled(); });
    connect(tray_.get(), &TrayPresenter::quit_requested, this, &SayquillApp::quit);
    connect(tray_.get(), &TrayPresenter::recent_chosen, this, [this](const QString& text) {
        // Typed once the menu's keyboard grab is gone, into the window that has the focus again.
        QTimer::singleShot(0, this, [this, text] {
            QGuiApplication::sync();
            controller_->deliver_again(text);
        });
    });
    _refresh_tray();

    controller_->open_microphone();
    if (!config_.unload_when_idle) {
        reload_engine();
    }
    _hear_device_buttons();
}

SayquillApp::~SayquillApp() {
    hotkeys_->stop();
    if (controller_->state() == DictationState::Recording && config_.duck_playback) {
        sound::unduck(LOG);
    }
    delete window_.data();
    overlay_.reset();
    tray_.reset();
}

engine::EngineStatus SayquillApp::engine_status() const {
    return transcription_->status();
}

ShortcutCapture& SayquillApp::shortcut_capture() {
    return parts_->capture;
}

QStringList SayquillApp::recent_programs() const {
    const std::vector<QString>& names = parts_->programs.texts();
    return {names.begin(), names.end()};
}

engine::Engine& SayquillApp::engine() {
    return transcription_->engine();
}

std::shared_ptr<const std::atomic<int>> SayquillApp::transcription_count() const {
    return transcription_->running();
}

void SayquillApp::apply_config(bool reopen_microphone) {
    // Saving may wait for the key store in a nested event loop.
    const ActionHold hold(*controller_);
    config_.save();
    hotkeys_->update(action_bindings(config_));
    _hear_device_buttons();
    if (reopen_microphone) {
        controller_->open_microphone();
    }
    reload_engine();
}

void SayquillApp::reload_engine() {
    controller_->reload_engine();
}

void SayquillApp::restart_idle_timer() {
    controller_->restart_idle_timer();
}

void SayquillApp::notify(const QString& message) {
    if (tray_) {
        tray_->notify(message);
    }
}

void SayquillApp::hold_actions_while(const std::function<void()>& wait) {
    const ActionHold hold(*controller_);
    wait();
}

void SayquillApp::_hear_device_buttons() {
    if (!options_.start_hooks) {
        return;
    }
    if (!hotkeys_->hear_device_buttons(config_.evdev_mouse_buttons).isEmpty()) {
        notify(QStringLiteral("Кнопки мыши из /dev/input не слышны: мыши с боковыми кнопками нет или нет права её "
                              "читать (нужна группа input, затем вход в систему заново)."));
    }
}

void SayquillApp::_refresh_tray() {
    if (tray_) {
        tray_->show_status(controller_->state(), hotkeys_->enabled(), transcription_->detail());
    }
    // The settings window's status labels follow every tray refresh.
    if (auto* settings = qobject_cast<SettingsWindow*>(window_.data())) {
        settings->refresh_status();
    }
}

void SayquillApp::_show_overlay(const QString& label) {
    if (!overlay_) {
        overlay_ = std::make_unique<RecordingOverlay>();
    }
    // Read through the microphone: it may be reopened while the overlay shows.
    overlay_->start(
        [this] {
            const Recorder* recorder = microphone_.recorder();
            return recorder != nullptr ? recorder->level() : 0.0f;
        },
        label);
}

void SayquillApp::_hide_overlay() {
    if (overlay_) {
        overlay_->finish();
    }
}

void SayquillApp::show_settings() {
    if (window_.isNull()) {
        // Stored only once built: a window that fails to build (its style sheet missing) is tried again on the
        // next request, and the error becomes a crash report.
        window_ = new SettingsWindow(*this, options_.polish_route);
        if (auto* settings = qobject_cast<SettingsWindow*>(window_.data())) {
            settings->refresh_status();
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

int SayquillApp::run() {
    // A quit asked for before the loop ran (say, from inside the start-up warning box) must not be lost.
    return quit_requested_ ? 0 : QApplication::exec();
}

void SayquillApp::quit() {
    quit_requested_ = true;
    hotkeys_->stop();
    microphone_.close();
    sound::unduck(LOG);
    if (tray_) {
        tray_->hide();
    }
    QApplication::exit(0);
}

} // namespace sayquill
