// SPDX-License-Identifier: MIT
// The dictation state machine and the transcription thread.
#include "app/controller.h"

#include "app/log.h"
#include "audio/sound.h"
#include "inserter/inserter.h"
#include "platform/crash.h"
#include "ui/overlay.h"
#include "ui/settings.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cmath>
#include <thread>

namespace sayquill {

namespace {

const LogFn LOG = [](const QString& line) { log(line); };

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

/// A text of decimal digits only, as an integer; anything else means the default input.
std::optional<int> device_index(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : *text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const int value = text->toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

/// The bridge as seen from threads that may outlive the controller.
struct SayquillApp::Link {
    std::mutex m;
    Bridge* bridge = nullptr;

    template <class Fn> void emit_with(Fn&& fn) {
        const std::scoped_lock hold(m);
        if (bridge != nullptr) {
            std::forward<Fn>(fn)(*bridge);
        }
    }
};

/// Shortcut buttons record through the hooks.
class SayquillApp::Capture final : public ShortcutCapture {
  public:
    explicit Capture(HotkeyManager& hotkeys) : hotkeys_(hotkeys) {}
    void capture(Callback callback) override { hotkeys_.capture(std::move(callback)); }

  private:
    HotkeyManager& hotkeys_;
};

namespace {

struct Job {
    std::vector<float> samples;
    double seconds = 0.0;
    ConfigSnapshot settings;
    /// The model the recording was meant for (empty: the record's general one was already asked for).
    std::shared_ptr<engine::Engine> engine;
    polish::Route route;
    std::chrono::milliseconds model_wait{};
    std::chrono::milliseconds model_poll{};
};

/// The transcription thread's body. Touches nothing of the controller: the engine and the link are shared, the
/// settings are a copy taken when the recording stopped.
template <class Link> void transcribe(Job job, const std::shared_ptr<Link>& link) {
    auto notice_then_idle = [&](const QString& message) {
        link->emit_with([&](Bridge& b) {
            emit b.notice(message);
            emit b.state_changed(IDLE);
        });
    };
    engine::Engine& engine = *job.engine;
    const auto deadline = std::chrono::system_clock::now() + job.model_wait;
    while (!engine.ready() && std::chrono::system_clock::now() < deadline) {
        if (engine.state() == engine::FAILED) {
            notice_then_idle(engine.detail());
            return;
        }
        std::this_thread::sleep_for(job.model_poll);
    }
    if (!engine.ready()) {
        notice_then_idle(QStringLiteral("Модель не успела загрузиться"));
        return;
    }
    const ConfigSnapshot& s = job.settings;
    const QString language = s.mode.language.isEmpty() ? s.language : s.mode.language;
    QString text;
    try {
        const auto began = std::chrono::steady_clock::now();
        text = engine.transcribe(job.samples, language, s.mic_gain, s.vocabulary);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        log(QStringLiteral("%1s of audio -> %2 chars in %3s")
                .arg(fixed(job.seconds, 1))
                .arg(text.toUcs4().size())
                .arg(fixed(took.count(), 1)));
    } catch (...) {
        log(QStringLiteral("TRANSCRIBE FAILED: ") + QString::fromStdString(platform::describe_current_exception()));
        notice_then_idle(QStringLiteral("Распознавание не удалось - подробности в журнале"));
        return;
    }
    if (text.isEmpty()) {
        log(QStringLiteral("model returned nothing"));
        notice_then_idle(QStringLiteral("Ничего не распознано"));
        return;
    }
    if (s.mode.polishes() && !s.llm_api_key.trimmed().isEmpty()) {
        text = polish::polish(text, s.mode.instruction, s.llm_provider, s.llm_api_key, LOG, job.route);
    }
    link->emit_with([&](Bridge& b) { emit b.text_ready(text); });
}

} // namespace

SayquillApp::SayquillApp(Config config, AppOptions options)
    : config_(std::move(config)), options_(std::move(options)), link_(std::make_shared<Link>()),
      transcriptions_(std::make_shared<std::atomic<int>>(0)) {
    QApplication::setQuitOnLastWindowClosed(false);
    if (!options_.make_recorder) {
        options_.make_recorder = [](std::optional<int> device, double preroll, double max_sec, bool always_on) {
            return std::make_unique<Recorder>(device, preroll, max_sec, always_on);
        };
    }
    link_->bridge = &bridge;
    connect(&bridge, &Bridge::action, this, &SayquillApp::_handle_action);
    connect(&bridge, &Bridge::state_changed, this, &SayquillApp::_set_state);
    connect(&bridge, &Bridge::engine_changed, this, &SayquillApp::_refresh_tray);
    connect(&bridge, &Bridge::text_ready, this, &SayquillApp::_paste);
    connect(&bridge, &Bridge::notice, this, &SayquillApp::_notify);

    engine = std::make_shared<engine::Engine>(LOG, options_.engine);

    hotkeys = std::make_unique<HotkeyManager>(
        _bindings(), [this](const QString& action) { _on_hotkey(action); }, LOG);
    capture_ = std::make_unique<Capture>(*hotkeys);
    if (options_.start_hooks) {
        hotkeys->start();
    }

    idle_timer.setSingleShot(true);
    connect(&idle_timer, &QTimer::timeout, this, &SayquillApp::_drop_model);

    _build_tray();
    _open_microphone();
    if (!config_.unload_when_idle) {
        reload_engine();
    } else {
        engine->set_detail(QStringLiteral("Модель загрузится при первой диктовке"));
    }
}

SayquillApp::~SayquillApp() {
    {
        const std::scoped_lock hold(link_->m);
        link_->bridge = nullptr;
    }
    if (hotkeys) {
        hotkeys->stop();
    }
    if (state == RECORDING && config_.duck_playback) {
        sound::unduck(LOG);
    }
    delete window.data();
    delete overlay;
    delete tray;
}

std::pair<QString, QString> SayquillApp::engine_status() const {
    return engine->status();
}

ShortcutCapture& SayquillApp::shortcut_capture() {
    return *capture_;
}

Bindings SayquillApp::_bindings() const {
    Bindings table = config_.shortcuts;
    for (std::size_t i = 0; i < config_.modes.size(); ++i) {
        const Shortcut& shortcut = config_.modes[i].shortcut;
        if (shortcut.assigned()) {
            // Appended after the globals and in mode order: the hooks take the first match.
            table.emplace_back(QStringLiteral("mode:%1").arg(i), shortcut);
        }
    }
    return table;
}

void SayquillApp::_on_hotkey(const QString& action) {
    emit bridge.action(action);
}

void SayquillApp::_handle_action(const QString& action) {
    if (action == QLatin1String("enabled")) {
        toggle_enabled();
    } else if (action == QLatin1String("dictate")) {
        toggle_recording();
    } else if (action == QLatin1String("submit")) {
        inserter::press(QStringLiteral("enter"), LOG);
    } else if (action == QLatin1String("cancel")) {
        cancel_recording();
    } else if (action.startsWith(QLatin1String("mode:"))) {
        bool ok = false;
        const int index = action.mid(5).toInt(&ok);
        if (!ok || index < 0 || static_cast<std::size_t>(index) >= config_.modes.size()) {
            return;
        }
        if (state == IDLE) {
            _start_recording(static_cast<std::size_t>(index));
        } else if (state == RECORDING) {
            _stop_recording();
        }
    }
}

void SayquillApp::toggle_enabled() {
    hotkeys->set_enabled(!hotkeys->enabled());
    if (!hotkeys->enabled() && state == RECORDING) {
        cancel_recording();
    }
    _refresh_tray();
    if (tray != nullptr) {
        tray->showMessage(
            APP_NAME, hotkeys->enabled() ? QStringLiteral("Диктовка включена") : QStringLiteral("Диктовка выключена"),
            make_icon(STATE_COLOURS.at(IDLE)), 1500);
    }
}

void SayquillApp::toggle_recording() {
    if (state == RECORDING) {
        _stop_recording();
    } else if (state == IDLE) {
        _start_recording();
    }
}

void SayquillApp::_start_recording(std::optional<std::size_t> mode_index) {
    if (!recorder) {
        _open_microphone();
        if (!recorder) {
            return;
        }
    }
    // Asked on every start, not only when nothing is loaded: after a mode's shortcut another model may be
    // served; the engine returns at once when this pair is loaded or loading.
    _load_model(mode_index ? config_.modes[*mode_index] : config_.current_mode());
    try {
        recorder->start();
    } catch (const std::exception& e) {
        // The stream of a microphone that is not kept open opens here; a device gone since start-up fails now.
        const QString message = QString::fromUtf8(e.what());
        log(QStringLiteral("microphone unavailable: ") + message);
        recorder.reset();
        _notify(QStringLiteral("Микрофон недоступен: ") + message);
        return;
    }
    recording_mode_ = mode_index;
    _set_state(RECORDING);
    if (config_.duck_playback) {
        sound::duck(config_.duck_to, LOG);
    }
    if (config_.sound_effects) {
        sound::beep("start");
    }
    _show_overlay();
}

void SayquillApp::_stop_recording() {
    std::optional<std::vector<float>> samples;
    if (recorder) {
        samples = recorder->stop();
    }
    if (config_.duck_playback) {
        sound::unduck(LOG);
    }
    if (config_.sound_effects) {
        sound::beep("stop");
    }
    _hide_overlay();
    const std::optional<std::size_t> mode_index = std::exchange(recording_mode_, std::nullopt);
    if (!samples || samples->empty()) {
        _set_state(IDLE);
        return;
    }
    const double seconds = static_cast<double>(samples->size()) / SAMPLE_RATE;
    double squares = 0.0;
    float peak = 0.0f;
    for (const float x : *samples) {
        squares += static_cast<double>(x) * static_cast<double>(x);
        peak = std::max(peak, std::fabs(x));
    }
    const double rms = std::sqrt(squares / static_cast<double>(samples->size()));
    log(QStringLiteral("recorded %1s, rms=%2, peak=%3").arg(fixed(seconds, 1), fixed(rms, 4), fixed(peak, 3)));
    if (seconds < config_.min_sec) {
        log(QStringLiteral("too short: %1s").arg(fixed(seconds, 2)));
        _set_state(IDLE);
        return;
    }
    _set_state(WORKING);

    Job job;
    job.samples = std::move(*samples);
    job.seconds = seconds;
    job.settings = config_.snapshot();
    if (mode_index && *mode_index < config_.modes.size()) {
        job.settings.mode = config_.modes[*mode_index];
    }
    job.engine = engine;
    job.route = options_.polish_route;
    job.model_wait = options_.model_wait;
    job.model_poll = options_.model_poll;
    transcriptions_->fetch_add(1);
    std::thread worker =
        platform::guarded_thread([job = std::move(job), link = link_, running = transcriptions_]() mutable {
            struct Done {
                std::shared_ptr<std::atomic<int>> running;
                ~Done() { running->fetch_sub(1); }
            } done{running};
            transcribe(std::move(job), link);
        });
    worker.detach();
}

void SayquillApp::cancel_recording() {
    if (state != RECORDING) {
        return;
    }
    if (recorder) {
        recorder->cancel();
    }
    if (config_.duck_playback) {
        sound::unduck(LOG);
    }
    _hide_overlay();
    recording_mode_.reset();
    _set_state(IDLE);
    log(QStringLiteral("recording cancelled"));
}

void SayquillApp::_paste(const QString& text) {
    inserter::deliver(text, LOG, [this](const QString& message) { _notify(message); });
    _set_state(IDLE);
}

void SayquillApp::_set_state(const QString& new_state) {
    state = new_state;
    _refresh_tray();
    if (state == IDLE) {
        _restart_idle_timer();
    }
}

void SayquillApp::_restart_idle_timer() {
    if (!config_.unload_when_idle) {
        return;
    }
    idle_timer.start(static_cast<int>(config_.idle_minutes * 60000.0));
}

void SayquillApp::_drop_model() {
    if (state != IDLE) {
        _restart_idle_timer();
        return;
    }
    if (engine->unload()) {
        _refresh_tray();
    }
}

void SayquillApp::_open_microphone() {
    if (recorder) {
        recorder->close();
        recorder.reset();
    }
    try {
        recorder = options_.make_recorder(device_index(config_.mic_device), config_.preroll ? config_.preroll_sec : 0.0,
                                          config_.max_sec, config_.mic_always_on);
    } catch (const std::exception& e) {
        const QString message = QString::fromUtf8(e.what());
        log(QStringLiteral("microphone unavailable: ") + message);
        emit bridge.notice(QStringLiteral("Микрофон недоступен: ") + message);
    }
}

void SayquillApp::reload_engine() {
    _load_model(config_.current_mode());
}

void SayquillApp::_load_model(const Mode& mode) {
    const QString model = mode.model.isEmpty() ? config_.model : mode.model;
    engine->ensure_loaded(model, config_.device,
                          [link = link_] { link->emit_with([](Bridge& b) { emit b.engine_changed(); }); });
}

void SayquillApp::apply_config(bool reopen_microphone) {
    config_.save();
    hotkeys->update(_bindings());
    if (reopen_microphone) {
        _open_microphone();
    }
    reload_engine();
}

void SayquillApp::_show_overlay() {
    if (overlay == nullptr) {
        overlay = new RecordingOverlay();
    }
    // Read through the controller: the microphone may be reopened while the overlay shows.
    overlay->start([this] { return recorder ? recorder->level() : 0.0f; });
}

void SayquillApp::_hide_overlay() {
    if (overlay != nullptr) {
        overlay->finish();
    }
}

void SayquillApp::show_settings() {
    if (window.isNull()) {
        // Stored only once built: a window that fails to build (its style sheet missing) is tried again on the
        // next request, and the error becomes a crash report.
        window = new SettingsWindow(*this, options_.polish_route);
        _refresh_window_status();
    }
    window->show();
    window->raise();
    window->activateWindow();
}

void SayquillApp::_refresh_window_status() {
    if (auto* settings = qobject_cast<SettingsWindow*>(window.data())) {
        settings->refresh_status();
    }
}

int SayquillApp::run() {
    // A quit asked for before the loop ran (say, from inside the start-up warning box) must not be lost.
    return quit_requested_ ? 0 : QApplication::exec();
}

void SayquillApp::quit() {
    quit_requested_ = true;
    hotkeys->stop();
    if (recorder) {
        recorder->close();
    }
    sound::unduck(LOG);
    if (tray != nullptr) {
        tray->hide();
    }
    QApplication::exit(0);
}

} // namespace sayquill
