// SPDX-License-Identifier: MIT
// SayquillApp with its real parts: the dictation controller, the recognition process with the tiny model, the
// recorder on the test session's PulseAudio microphone, typing through XTest into another process's window, hooks.
#include "app/log.h"
#include "app/sayquill_app.h"
#include "audio/pulse_support.h"
#include "support/local_http_server.h"
#include "support/scoped_env.h"
#include "support/speech_sample.h"
#include "support/type_target_client.h"
#include "ui/engine_text.h"
#include "ui/settings.h"
#include "ui/settings_support.h"

#include <QAction>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

namespace sayquill {
namespace {

using namespace std::chrono_literals;

const QString TINY = QStringLiteral(SAYQUILL_TINY_MODEL);

/// The log's lines without their time stamps.
QStringList log_lines() {
    QFile file(log_path());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        lines.append(line.mid(10).trimmed()); // "HH:mm:ss  "
    }
    return lines;
}

/// Where find_line looks for its text in a line.
enum class At { Start, Anywhere };

/// Index of the first line from `from` on that has `text` at its start (or, with At::Anywhere, anywhere), or -1.
qsizetype find_line(const QStringList& lines, const QString& text, qsizetype from = 0, At at = At::Start) {
    for (qsizetype i = from; i < lines.size(); ++i) {
        if (at == At::Start ? lines[i].startsWith(text) : lines[i].contains(text)) {
            return i;
        }
    }
    return -1;
}

/// A text editor in a process of its own that holds the keyboard focus (tests/inserter/type_target.cpp).
class Target final : public test::TypeTarget {
  public:
    Target() : TypeTarget("Dictation target") { EXPECT_TRUE(ok()) << "the target window never got the focus"; }
};

/// Models come from a server that takes the connection and never answers, into an empty models folder; the
/// download breaks off when `server` is reset.
struct StalledDownload {
    explicit StalledDownload(const QTemporaryDir& dir)
        : server(std::make_unique<test::LocalServer>()),
          models("SAYQUILL_MODELS_DIR", dir.filePath(QStringLiteral("models")).toStdString()),
          url("SAYQUILL_MODEL_URL", server->base().toStdString()) {
        server->is_silent = true;
    }
    std::unique_ptr<test::LocalServer> server;
    test::ScopedEnv models;
    test::ScopedEnv url;
};

class SayquillAppTest : public testing::Test {
  protected:
    void SetUp() override {
        SAYQUILL_NEEDS_PULSE();
        ASSERT_TRUE(dir.isValid());
        appdata = std::make_unique<test::ScopedEnv>("APPDATA", dir.path().toStdString());
        // The voice-activity model beside the tiny one.
        models_env = std::make_unique<test::ScopedEnv>("SAYQUILL_MODELS_DIR", SAYQUILL_WHISPER_FIXTURES);
        speech_file = dir.filePath(QStringLiteral("speech.wav")).toStdString();
        test::shell("espeak-ng -v ru -w '" + speech_file + "' 'Проверка диктовки, раз, два, три.'");
    }

    /// Settings for a test: the tiny model on the CPU, loaded at start, no cues, no ducking.
    static Config settings() {
        Config c;
        c.path = config_path();
        c.model = TINY;
        c.device = QStringLiteral("cpu");
        c.sound_effects = false;
        c.duck_playback = false;
        c.unload_when_idle = false;
        return c;
    }

    static AppOptions options() {
        AppOptions o;
        o.engine.executable = SAYQUILL_EXECUTABLE;
        o.start_hooks = false;
        return o;
    }

    std::unique_ptr<SayquillApp> make(Config c, AppOptions o = options()) {
        auto app = std::make_unique<SayquillApp>(std::move(c), std::move(o));
        // Received as the tray receives them: on this (the UI) thread.
        shown_notices.clear();
        QObject::connect(&app->bridge(), &Bridge::notice, &app->bridge(),
                         [this](const QString& message) { shown_notices.append(message); });
        return app;
    }

    static void act(SayquillApp& app, const char* action) { emit app.bridge().action(QString::fromLatin1(action)); }

    /// Plays the speech into the microphone and waits until its tail has arrived.
    void speak(SayquillApp& app) {
        test::Process paplay({"paplay", "-d", "micfeed", speech_file});
        ASSERT_EQ(paplay.wait(std::chrono::seconds(30)), std::optional<int>(0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.recorder() && app.recorder()->level() == 0.0F; }, 3000));
    }

    /// Lets the recording in progress collect `seconds` of sound.
    static void record_for(SayquillApp& app, double seconds) {
        const auto blocks = static_cast<std::size_t>(std::ceil(seconds * SAMPLE_RATE / BLOCK));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return app.recorder() && app.recorder()->recorded_blocks() >= blocks; }, 10000));
    }

    /// Two presses around a recording of `seconds` of whatever the microphone hears.
    static void dictate_for(SayquillApp& app, double seconds) {
        act(app, "dictate");
        ASSERT_NO_FATAL_FAILURE(record_for(app, seconds));
        act(app, "dictate");
    }

    static bool wait_state(SayquillApp& app, DictationState state, int ms = 60000) {
        return QTest::qWaitFor([&] { return app.controller().state() == state; }, ms);
    }

    QStringList notices() const { return shown_notices; }

    QTemporaryDir dir;
    std::unique_ptr<test::ScopedEnv> appdata;
    std::unique_ptr<test::ScopedEnv> models_env;
    std::string speech_file;
    QStringList shown_notices;
};

TEST_F(SayquillAppTest, TwoPressesAroundSpeechTypeTheTextIntoTheFocusedWindow) {
    Target target;
    auto app = make(settings());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000))
        << app->engine().status().message.toStdString();

    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Recording);
    ASSERT_NO_FATAL_FAILURE(speak(*app));
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    const qsizetype lines_at_work = log_lines().size();
    act(*app, "dictate");
    act(*app, "cancel");
    EXPECT_EQ(app->controller().state(), DictationState::Working) << "presses while working are ignored";

    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    const QStringList lines = log_lines();
    for (qsizetype i = lines_at_work; i < lines.size(); ++i) {
        EXPECT_FALSE(lines[i].startsWith(QStringLiteral("recorded")) ||
                     lines[i] == QStringLiteral("recording cancelled"))
            << lines[i].toStdString();
    }
    const qsizetype recorded = find_line(lines, QStringLiteral("recorded "));
    ASSERT_GE(recorded, 0);
    EXPECT_TRUE(lines[recorded].contains(QStringLiteral(", rms=")) &&
                lines[recorded].contains(QStringLiteral(", peak=")));
    const qsizetype done = find_line(lines, QStringLiteral("s of audio -> "), recorded, At::Anywhere);
    ASSERT_GT(done, recorded);
    const qsizetype window = find_line(lines, QStringLiteral("target window: "), done);
    const qsizetype typed = find_line(lines, QStringLiteral("typed "), window);
    EXPECT_GT(window, done);
    EXPECT_GT(typed, window);

    // The key events are sent; the target reads them in its own time.
    QString text;
    const QString count = lines[done].section(QStringLiteral(" -> "), 1).section(QLatin1Char(' '), 0, 0);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            text = target.text();
            return QString::number(text.toUcs4().size()) == count;
        },
        5000));
    EXPECT_FALSE(text.isEmpty());
    EXPECT_TRUE(lines[done].contains(QStringLiteral("-> %1 chars in").arg(text.toUcs4().size())))
        << lines[done].toStdString() << " / typed: " << text.toStdString();
    EXPECT_TRUE(notices().isEmpty()) << notices().join(QLatin1Char('|')).toStdString();
    // The window's program (Qt names its class after the executable) is offered to the modes page.
    const QStringList programs = app->recent_programs();
    ASSERT_EQ(programs.size(), 1) << programs.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(programs.front().toLower(), QStringLiteral("type_target"));
}

TEST_F(SayquillAppTest, AKilledRecognitionProcessIsReplacedAndTheDictationStillTyped) {
    Target target;
    auto app = make(settings());
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000))
        << app->engine().status().message.toStdString();
    const QStringList before = log_lines();
    const qsizetype started = find_line(before, QStringLiteral(" in process "), 0, At::Anywhere);
    ASSERT_GE(started, 0);
    const pid_t worker = before[started].section(QStringLiteral(" in process "), 1).toInt();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);

    act(*app, "dictate");
    ASSERT_NO_FATAL_FAILURE(speak(*app));
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    EXPECT_GE(find_line(log_lines(), QStringLiteral("recognition process lost; starting a new one for "), started), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !target.text().isEmpty(); }, 5000)) << "the same samples, once more";
    EXPECT_TRUE(notices().isEmpty()) << notices().join(QLatin1Char('|')).toStdString();
}

TEST_F(SayquillAppTest, SwitchingOffWhileRecordingCancelsAndWhileWorkingStillDelivers) {
    Target target;
    Config c = settings();
    c.unload_when_idle = true;
    c.idle_minutes = 5;
    auto app = make(c);
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Recording);
    app->controller().toggle_enabled();
    EXPECT_EQ(app->controller().state(), DictationState::Idle);
    EXPECT_EQ(log_lines().constLast(), QStringLiteral("recording cancelled"));
    EXPECT_TRUE(app->idle_timer().isActive());
    EXPECT_EQ(app->tray().toggle_action().text(), QStringLiteral("Включить диктовку"));
    EXPECT_TRUE(app->tray().icon().toolTip().startsWith(QStringLiteral("Sayquill - выключено\n")));

    app->controller().toggle_enabled();
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Recording);
    ASSERT_NO_FATAL_FAILURE(speak(*app));
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    app->controller().toggle_enabled();
    EXPECT_EQ(app->controller().state(), DictationState::Working);
    EXPECT_TRUE(app->tray().icon().toolTip().startsWith(QStringLiteral("Sayquill - выключено\n")));
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !target.text().isEmpty(); }, 5000))
        << "a recognition under way is still delivered";
}

TEST_F(SayquillAppTest, ShortRecordingIsDroppedSilentlyAndThePrerollCounts) {
    Config c = settings();
    c.min_sec = 1.0;
    c.preroll_sec = 0.4;
    c.mic_always_on = true;
    c.unload_when_idle = true;
    auto app = make(c);
    ASSERT_TRUE(app->recorder());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return app->recorder()->preroll_blocks() == app->recorder()->preroll_capacity(); }, 5000));
    act(*app, "dictate");
    act(*app, "dictate");
    EXPECT_EQ(app->controller().state(), DictationState::Idle);
    const QStringList lines = log_lines();
    const qsizetype too_short = find_line(lines, QStringLiteral("too short: "));
    ASSERT_GE(too_short, 0);
    const double seconds = lines[too_short].mid(11).chopped(1).toDouble();
    EXPECT_GE(seconds, 0.4) << "the pre-roll's blocks are part of the length";
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(lines[too_short].mid(11).chopped(1).split(QLatin1Char('.')).value(1).size(), 2);
    EXPECT_TRUE(notices().isEmpty());
    EXPECT_TRUE(app->idle_timer().isActive());
}

TEST_F(SayquillAppTest, SilenceEndsWithNothingRecognised) {
    Config c = settings();
    c.unload_when_idle = true;
    auto app = make(c);
    ASSERT_NO_FATAL_FAILURE(dictate_for(*app, 0.8)); // silence, longer than the minimum
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    EXPECT_EQ(notices(), QStringList{QStringLiteral("Ничего не распознано")});
    EXPECT_GE(find_line(log_lines(), QStringLiteral("model returned nothing")), 0);
    EXPECT_TRUE(app->idle_timer().isActive());
}

TEST_F(SayquillAppTest, FailedLoadIsReportedWithTheEnginesDetailWithinOnePoll) {
    // The model comes from a server that holds the download until the test closes it, so the load fails while
    // the transcription is already waiting for it.
    StalledDownload download(dir);
    Config c = settings();
    c.model = QStringLiteral("small");
    c.unload_when_idle = true;
    auto app = make(c);
    // Both moments are taken on the emitting threads (direct connections), so the UI thread's queue under
    // load does not count: what is measured is how soon the waiting thread sees the failure.
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> failed_at{0};
    std::atomic<Clock::rep> noticed_at{0};
    QObject::connect(
        &app->bridge(), &Bridge::engine_changed, &app->bridge(),
        [&] {
            Clock::rep none = 0;
            if (app->engine().state() == engine::EngineState::Failed) {
                failed_at.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            }
        },
        Qt::DirectConnection);
    QObject::connect(
        &app->bridge(), &Bridge::notice, &app->bridge(), [&] { noticed_at = Clock::now().time_since_epoch().count(); },
        Qt::DirectConnection);
    ASSERT_NO_FATAL_FAILURE(dictate_for(*app, 0.5));
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    QTest::qWait(300);       // the thread is polling
    download.server.reset(); // the download breaks off
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    ASSERT_EQ(notices().size(), 1);
    EXPECT_EQ(notices().front(), engine_status_text(app->engine().status(), false));
    EXPECT_FALSE(notices().front().isEmpty());
    ASSERT_NE(failed_at.load(), 0);
    ASSERT_GT(noticed_at.load(), failed_at.load());
    EXPECT_LT(Clock::duration(noticed_at.load() - failed_at.load()), 200ms + 150ms)
        << "the waiting thread polls every 0.2 s";
    EXPECT_TRUE(app->idle_timer().isActive());
}

TEST_F(SayquillAppTest, ModelThatNeverArrivesEndsTheWait) {
    StalledDownload download(dir);
    Config c = settings();
    c.model = QStringLiteral("small");
    c.unload_when_idle = true;
    AppOptions o = options();
    o.model_wait = 1500ms;
    auto app = make(c, o);
    ASSERT_NO_FATAL_FAILURE(dictate_for(*app, 0.5));
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    ASSERT_TRUE(wait_state(*app, DictationState::Idle, 10000));
    EXPECT_EQ(notices(), QStringList{QStringLiteral("Модель не успела загрузиться")});
    EXPECT_EQ(app->engine().state(), engine::EngineState::Loading) << "the load itself goes on";
    EXPECT_TRUE(app->idle_timer().isActive());
}

TEST_F(SayquillAppTest, AppGoesWhileATranscriptionWaitsForTheModel) {
    StalledDownload download(dir);
    Config c = settings();
    c.model = QStringLiteral("small");
    AppOptions o = options();
    o.model_wait = 1500ms;
    auto app = make(c, o);
    ASSERT_NO_FATAL_FAILURE(dictate_for(*app, 0.5));
    ASSERT_EQ(app->controller().state(), DictationState::Working);
    const auto running = app->transcription_count();
    ASSERT_EQ(running->load(), 1);
    app.reset();
    // The thread ends its wait against the engine and the bridge it shares, after their owner is gone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return running->load() == 0; }, 10000));
}

TEST_F(SayquillAppTest, IdleTimeoutUnloadsOnlyInIdle) {
    Config c = settings();
    c.unload_when_idle = true;
    c.idle_minutes = 0.002; // 120 ms
    auto app = make(c);
    app->reload_engine();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000));
    act(*app, "dictate");
    ASSERT_EQ(app->controller().state(), DictationState::Recording);
    app->restart_idle_timer();
    QTest::qWait(400); // several time-outs while recording
    EXPECT_TRUE(app->engine().ready()) << "a time-out while recording only re-arms";
    EXPECT_TRUE(app->idle_timer().isActive());
    act(*app, "cancel");
    ASSERT_EQ(app->controller().state(), DictationState::Idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().state() == engine::EngineState::Idle; }, 10000));
    EXPECT_FALSE(app->idle_timer().isActive());
}

TEST_F(SayquillAppTest, MicrophoneThatCannotOpenIsReportedAndTriedAgain) {
    Config c = settings();
    c.mic_device = QStringLiteral("999");
    c.mic_always_on = true;
    auto app = make(c);
    EXPECT_FALSE(app->recorder());
    QStringList lines = log_lines();
    ASSERT_EQ(lines.filter(QStringLiteral("microphone unavailable: ")).size(), 1);
    act(*app, "dictate");
    EXPECT_EQ(app->controller().state(), DictationState::Idle);
    lines = log_lines();
    const QStringList failures = lines.filter(QStringLiteral("microphone unavailable: "));
    ASSERT_EQ(failures.size(), 2) << "the next press tries again";
    ASSERT_EQ(notices().size(), 1);
    EXPECT_EQ(notices().front(), QStringLiteral("Микрофон недоступен: ") + failures.back().mid(24));
    EXPECT_FALSE(failures.back().mid(24).isEmpty());
}

/// A microphone that hears the test's speech when the test says so, on a thread of its own as PortAudio's streams
/// do, and that can be unplugged after it.
class SpeechInput final : public AudioInput {
  public:
    SpeechInput(BlockFeed feed, const std::vector<float>& speech)
        : thread_([this, feed, &speech] { _run(feed, speech); }) {}
    ~SpeechInput() override {
        {
            const std::scoped_lock lock(mutex_);
            is_closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    SpeechInput(const SpeechInput&) = delete;
    SpeechInput& operator=(const SpeechInput&) = delete;

    /// Hands all of the speech's whole blocks; then, when `then_unplugged`, ends on its own.
    void say(bool then_unplugged) {
        {
            const std::scoped_lock lock(mutex_);
            orders_.push_back(then_unplugged);
        }
        wake_.notify_all();
    }

  private:
    void _run(BlockFeed feed, const std::vector<float>& speech) {
        for (;;) {
            bool is_unplugged = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return is_closing_ || !orders_.empty(); });
                if (is_closing_) {
                    return;
                }
                is_unplugged = orders_.front();
                orders_.pop_front();
            }
            std::array<float, BLOCK> block{};
            for (std::size_t at = 0; at + BLOCK <= speech.size(); at += BLOCK) {
                std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(at), BLOCK, block.begin());
                feed(block);
            }
            if (is_unplugged) {
                feed.ended(PortAudioError("Device unplugged"));
                return;
            }
        }
    }

    std::mutex mutex_; // guards orders_, is_closing_
    std::condition_variable wake_;
    std::deque<bool> orders_;
    bool is_closing_ = false;
    std::thread thread_;
};

TEST_F(SayquillAppTest, AMicrophoneUnpluggedMidSentenceHasWhatItHeardTypedOnceAndTheNextPressOpensAnother) {
    const std::vector<float>& speech = test::speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    const std::size_t blocks = speech.size() / BLOCK;
    int opened = 0;
    SpeechInput* input = nullptr; // the latest stream
    AppOptions o = options();
    o.make_recorder = [&](std::optional<int> device, double preroll, double max_sec, bool always_on) {
        return std::make_unique<Recorder>(device, preroll, max_sec, always_on,
                                          [&](std::optional<int>, BlockFeed feed) -> std::unique_ptr<AudioInput> {
                                              ++opened;
                                              auto made = std::make_unique<SpeechInput>(feed, speech);
                                              input = made.get();
                                              return made;
                                          });
    };
    Config c = settings();
    c.mic_always_on = true;
    c.preroll = false;
    Target target;
    auto app = make(c, o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000))
        << app->engine().status().message.toStdString();
    ASSERT_EQ(opened, 1);

    // The speech with a press at its end: what the user would get.
    act(*app, "dictate");
    input->say(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->recorder()->recorded_blocks() == blocks; }, 10000));
    act(*app, "dictate");
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    const QString pressed = target.wait_for_settled_text(std::chrono::seconds(10));
    ASSERT_FALSE(pressed.isEmpty());
    target.clear();
    const qsizetype before = log_lines().size();

    // The same speech, and the microphone is gone after it: the same text, typed once, and a notice.
    act(*app, "dictate");
    input->say(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->controller().state() != DictationState::Recording; }, 10000))
        << "still recording after the stream ended";
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    EXPECT_EQ(target.wait_for_settled_text(std::chrono::seconds(10)), pressed);
    EXPECT_EQ(notices(), QStringList{QStringLiteral("Микрофон отключён - распознаю записанное")});
    const QStringList lines = log_lines().mid(before);
    const qsizetype lost = find_line(lines, QStringLiteral("PortAudioError: Device unplugged"));
    ASSERT_GE(lost, 0) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(find_line(lines, QStringLiteral("recorded "), lost), lost);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^typed \\d+ chars$"))).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("PortAudioError")).size(), 1);
    EXPECT_FALSE(app->recorder()) << "the lost microphone is closed";

    // The next press opens a new stream.
    act(*app, "dictate");
    EXPECT_EQ(app->controller().state(), DictationState::Recording);
    EXPECT_EQ(opened, 2);
    act(*app, "cancel");
}

TEST_F(SayquillAppTest, ModesEmptyModelFallsBackToTheGeneralOne) {
    const QString broken = dir.filePath(QStringLiteral("broken.bin"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    struct Case {
        QString mode_model;
        QString general_model;
        engine::EngineState state;
    };
    const std::array<Case, 3> cases{{{QString(), TINY, engine::EngineState::Ready},
                                     {broken, TINY, engine::EngineState::Failed},
                                     {TINY, broken, engine::EngineState::Ready}}};
    for (const Case& k : cases) {
        Config c = settings();
        c.model = k.general_model;
        c.modes[0].model = k.mode_model;
        auto app = make(c);
        ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().state() != engine::EngineState::Loading; }, 60000));
        EXPECT_EQ(app->engine().state(), k.state) << k.mode_model.toStdString();
    }
}

TEST_F(SayquillAppTest, ModeShortcutDictatesInItsModeThroughTheProvider) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        GTEST_SKIP() << "needs the X display of scripts/test-session";
    }
    test::LocalServer provider;
    provider.answer_json(
        QJsonObject{{QStringLiteral("content"),
                     QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                            {QStringLiteral("text"), QStringLiteral("Отполированный текст.")}}}}});
    Target target;
    Config c = settings();
    c.modes[1].shortcut = Shortcut::keys(QStringLiteral("f7"));
    c.modes[1].language = QString();
    c.llm_provider = QStringLiteral("anthropic");
    c.llm_api_key = QStringLiteral("sk-controller-test-key");
    AppOptions o = options();
    o.start_hooks = true;
    o.polish_route = provider.route();
    auto app = make(c, o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000));

    const KeyCode f7 = XKeysymToKeycode(display, XStringToKeysym("F7"));
    auto tap = [&] {
        XTestFakeKeyEvent(display, f7, True, CurrentTime);
        XTestFakeKeyEvent(display, f7, False, CurrentTime);
        XFlush(display);
    };
    tap();
    ASSERT_TRUE(wait_state(*app, DictationState::Recording, 5000)) << "the mode's shortcut starts a recording";
    ASSERT_NO_FATAL_FAILURE(speak(*app));
    tap();
    ASSERT_TRUE(wait_state(*app, DictationState::Working, 5000));
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));
    XCloseDisplay(display);

    EXPECT_EQ(app->config().active_mode, 0) << "the active mode stays";
    ASSERT_EQ(provider.requests.size(), 1U);
    const QJsonObject body = QJsonDocument::fromJson(provider.requests[0].body).object();
    EXPECT_EQ(body.value(QStringLiteral("system")).toString(), c.modes[1].instruction);
    const QString polished = QStringLiteral("Отполированный текст.");
    EXPECT_TRUE(QTest::qWaitFor([&] { return target.text() == polished; }, 5000)) << target.text().toStdString();
    for (const QString& line : log_lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("sk-controller-test-key")));
    }
}

// An edit by voice pressed with nothing selected: the words are typed as a dictation (the provider is not asked,
// the mode has no instruction) and the user is told.
TEST_F(SayquillAppTest, AnEditWithoutASelectionIsTypedAsADictationAndSaysSo) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        GTEST_SKIP() << "needs the X display of scripts/test-session";
    }
    XCloseDisplay(display);
    test::LocalServer provider;
    provider.answer(500, "{}");
    Target target;
    Config c = settings();
    c.llm_provider = QStringLiteral("openai");
    c.llm_api_key = QStringLiteral("sk-edit-test-key");
    AppOptions o = options();
    o.polish_route = provider.route();
    auto app = make(c, o);
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000));

    act(*app, "edit");
    ASSERT_TRUE(wait_state(*app, DictationState::Recording, 5000));
    ASSERT_NO_FATAL_FAILURE(speak(*app));
    act(*app, "edit");
    ASSERT_TRUE(wait_state(*app, DictationState::Working, 5000));
    ASSERT_TRUE(wait_state(*app, DictationState::Idle));

    EXPECT_TRUE(provider.requests.empty());
    EXPECT_FALSE(target.wait_for_settled_text(10s).isEmpty()) << "the words were not typed";
    EXPECT_EQ(notices(), QStringList{QStringLiteral("Нет выделения - текст вставлен как диктовка")});
    const QStringList lines = log_lines();
    EXPECT_TRUE(find_line(lines, QStringLiteral("no selection copied")) >= 0 &&
                find_line(lines, QStringLiteral("typed "), find_line(lines, QStringLiteral("no selection copied"))) > 0)
        << lines.join(QLatin1Char('\n')).toStdString();
}

TEST_F(SayquillAppTest, SettingsWindowIsBuiltOnceSavesAndFollowsTheEngine) {
    Config c = settings();
    c.unload_when_idle = true;
    auto app = make(c);
    ASSERT_FALSE(QFile::exists(config_path()));
    app->show_settings();
    auto* window = qobject_cast<SettingsWindow*>(app->window());
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(QFile::exists(config_path())) << "building the window writes the settings";
    // Building it asked for the model; the sidebar follows the engine through the tray refresh.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->engine().ready(); }, 60000));
    QLabel* status_line = test::Controls(*window).status_label;
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return status_line->text() == engine_status_text(app->engine().status(), false); }, 5000))
        << status_line->text().toStdString();
    EXPECT_EQ(status_line->objectName(), QStringLiteral("statusOk"));
    window->close();
    EXPECT_FALSE(window->isVisible());
    app->show_settings();
    EXPECT_EQ(app->window(), window) << "the second request builds nothing";
    EXPECT_TRUE(window->isVisible());
}

} // namespace
} // namespace sayquill
