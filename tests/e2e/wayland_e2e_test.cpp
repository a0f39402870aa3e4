// SPDX-License-Identifier: MIT
// Sayquill as its users run it on a wlroots desktop: a headless sway whose own bindings run `sayquill --action`,
// a native Wayland window as the target, speech from the test session's microphone.
#include "e2e/app_session.h"
#include "support/files.h"
#include "support/sway_session.h"
#include "support/type_target_client.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/wait.h>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sayquill::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto START_LIMIT = 60s;
constexpr auto TEXT_LIMIT = 60s;
const std::string CHORD = "Ctrl+Alt+F9";
// What the dictation types: the model's words with one of them replaced by this (Cyrillic, emoji).
const QString GREETING = QStringLiteral("Привет, мир 😀");

/// The desktop's binding of the chord pressed through a virtual keyboard of the test, as a user's keyboard.
void press_chord(test::SwaySession& sway) {
    (void)run({"wtype", "-M", "ctrl", "-M", "alt", "-k", "F9", "-m", "alt", "-m", "ctrl"}, 10s, sway.client_env());
}

class WaylandEndToEnd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        become_subreaper();
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "needs the PulseAudio server of scripts/test-session";
        compositor = std::make_unique<test::SwaySession>();
        user_home = QString::fromStdString(compositor->home());
        // The desktop's user reaches the test session's sound server through a socket of its own.
        const std::string socket = compositor->home() + "/pulse";
        std::string module =
            run({"pactl", "load-module", "module-native-protocol-unix", "socket=" + socket, "auth-anonymous=1"});
        module.erase(module.find_last_not_of(" \n") + 1);
        pulse_module = module;
        ASSERT_TRUE(prepare_models());
        const QString wav = QDir(user_home).filePath(QStringLiteral("speech.wav"));
        run({"espeak-ng", "-v", "ru", "-s", "150", "-w", wav.toStdString(), "Проверка диктовки. Раз, два, три."});
        speech_wav = wav;
        app_env = {{"APPDATA", (user_home + QStringLiteral("/appdata")).toStdString()},
                   {"SAYQUILL_MODELS_DIR", (user_home + QStringLiteral("/models")).toStdString()},
                   {"SAYQUILL_MODEL_URL", "http://127.0.0.1:9/files"},
                   {"PULSE_SERVER", "unix:" + socket},
                   {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                   {"LSAN_OPTIONS", "suppressions=" SAYQUILL_WAYLAND_LSAN_SUPPRESSIONS ":fast_unwind_on_malloc=0"}};
        heard_text = transcribe();
        ASSERT_FALSE(heard_text.isEmpty()) << "the model heard nothing in the speech";
    }

    void TearDown() override {
        if (app && app->running()) {
            EXPECT_TRUE(ended_cleanly());
        }
        app.reset();
        compositor.reset();
        if (!pulse_module.empty()) {
            (void)run({"pactl", "unload-module", pulse_module});
        }
    }

    bool prepare_models() {
        const QString models = user_home + QStringLiteral("/models");
        return QDir().mkpath(models) &&
               QFile::copy(QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin"), default_model_file(models));
    }

    QString transcribe() {
        const std::string out =
            run({executable(), "--transcribe", speech_wav.toStdString(), "--model",
                 default_model_file(user_home + QStringLiteral("/models")).toStdString(), "--language", "ru"},
                120s, app_env);
        return QString::fromStdString(out).trimmed();
    }

    // A returning user's settings (the model kept loaded) where the first word the model hears becomes GREETING;
    // the text the dictation must then type.
    QString write_settings(bool hold_to_talk, const QString& to = GREETING) {
        const QString dir = user_home + QStringLiteral("/appdata/Sayquill");
        EXPECT_TRUE(write_settings_keeping_the_model(dir));
        const QString path = QDir(dir).filePath(QStringLiteral("config.json"));
        QJsonObject settings = QJsonDocument::fromJson(test::read_all(path)).object();
        const QRegularExpressionMatch word = QRegularExpression(QStringLiteral(R"(\p{L}+)")).match(heard_text);
        EXPECT_TRUE(word.hasMatch()) << heard_text.toStdString();
        settings[QStringLiteral("replacements")] =
            QJsonArray{QJsonObject{{QStringLiteral("from"), word.captured()}, {QStringLiteral("to"), to}}};
        settings[QStringLiteral("hold_to_talk")] = hold_to_talk;
        EXPECT_TRUE(test::write_all(path, QJsonDocument(settings).toJson()));
        QString expected = heard_text;
        expected.replace(word.capturedStart(), word.capturedLength(), to);
        return expected;
    }

    // The program as the desktop's user, its files that user's; the chord bound to its commands.
    void start() {
        (void)run({"chown", "-R", std::string(test::SWAY_USER) + ":", compositor->home()});
        app = compositor->start_as_user({executable()}, app_env);
        // Bare sway has no tray: the program says so in a message box first, which the user closes.
        ASSERT_TRUE(wait_until([&] { return window_titled("Sayquill").has_value(); }, START_LIMIT))
            << "no message about the missing tray; log:\n"
            << joined(log());
        compositor->swaymsg({"--", "[title=\"^Sayquill$\"]", "kill"});
        ASSERT_TRUE(wait_for_log_line(log_path(), "^started$", START_LIMIT)) << joined(log());
        // Without a tray the settings window opens too; the target, started after it is up, takes the focus.
        ASSERT_TRUE(wait_until([&] { return window_titled("Sayquill - настройки").has_value(); }, START_LIMIT))
            << shown();
        const std::string command =
            "exec env APPDATA=" + app_env.at("APPDATA") + " " + executable() + " --action dictate";
        compositor->swaymsg({"--", "bindsym", "--no-repeat", CHORD, command});
        compositor->swaymsg({"--", "bindsym", "--release", CHORD, command + " --release"});
    }

    // The session's end as the system asks for it: the program itself (not runuser, which would kill it after a
    // moment) gets SIGTERM and must end with status 0, leaving nothing behind.
    testing::AssertionResult ended_cleanly() {
        std::optional<pid_t> program;
        for (const auto& [pid, command] : descendants(app->pid())) {
            // "PID: COMMAND LINE": the tray program, not its recognition process.
            if (command.ends_with(": " + executable())) {
                program = pid;
            }
        }
        if (!program) {
            std::string seen;
            for (const auto& [pid, command] : descendants(app->pid())) {
                seen += "\n  " + command;
            }
            return testing::AssertionFailure() << "sayquill is not running under runuser:" << seen;
        }
        ::kill(*program, SIGTERM);
        const auto status = app->wait(30s);
        if (!status) {
            return testing::AssertionFailure() << "sayquill did not end within 30 s";
        }
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            return testing::AssertionFailure() << "sayquill " << describe_status(*status) << "\n" << joined(log());
        }
        return testing::AssertionSuccess();
    }

    std::optional<test::SwayWindow> window_titled(const std::string& title) {
        for (const test::SwayWindow& window : compositor->windows()) {
            if (window.title == title) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The recording overlay: the program's window that is neither its settings window nor the message box.
    std::optional<test::SwayWindow> overlay() {
        for (const test::SwayWindow& window : compositor->windows()) {
            if (window.app_id == "sayquill" && window.title.find("настройки") == std::string::npos) {
                return window;
            }
        }
        return std::nullopt;
    }

    // The windows on the desktop, for failure messages.
    std::string shown() {
        std::string out;
        for (const test::SwayWindow& window : compositor->windows()) {
            out += "\n  " + window.app_id + " \"" + window.title + "\"" + (window.focused ? " focused" : "") +
                   (window.visible ? " visible" : "");
        }
        return out;
    }

    [[nodiscard]] QString log_path() const { return user_home + QStringLiteral("/appdata/Sayquill/sayquill.log"); }
    std::vector<std::string> log() { return log_lines(log_path()); }

    std::unique_ptr<test::TypeTarget> target() {
        std::map<std::string, std::string> env = compositor->client_env();
        env["QT_QPA_PLATFORM"] = "wayland";
        auto editor = std::make_unique<test::TypeTarget>("Цель диктовки", env);
        EXPECT_TRUE(editor->ok()) << "the target did not get the focus";
        EXPECT_TRUE(wait_until([&] { return compositor->focused_app() == "type_target"; }, 10s))
            << compositor->focused_app();
        return editor;
    }

    std::unique_ptr<test::SwaySession> compositor;
    QString user_home;
    QString speech_wav;
    QString heard_text;
    std::string pulse_module;
    std::map<std::string, std::string> app_env;
    std::unique_ptr<Process> app;
};

// A new user's dictation by the desktop's binding: Russian with an emoji typed intact into a native window, the
// overlay shown without taking the focus, and the ways the session offers in the log.
TEST_F(WaylandEndToEnd, BoundShortcutDictatesIntoANativeWindowAndTheOverlayLeavesTheFocus) {
    const QString expected = write_settings(false);
    start();
    const auto editor = target();
    EXPECT_TRUE(in_order(
        log(), {R"(^desktop: Wayland \(sway\): виртуальная клавиатура, data-control, команды$)", "^started$"}));

    press_chord(*compositor);
    ASSERT_TRUE(wait_until([&] { return overlay().has_value(); }, 20s)) << "no overlay; log:\n" << joined(log());
    // The overlay is up; the target keeps the focus and keys still reach it.
    const QString grab = user_home + QStringLiteral("/overlay.png");
    EXPECT_NO_THROW((void)run({"grim", grab.toStdString()}, 20s, compositor->client_env()));
    EXPECT_FALSE(QImage(grab).isNull());
    EXPECT_EQ(compositor->focused_app(), "type_target") << shown();
    // wtype's pause after its keymap: without one sway 1.7 may hand the first key over before the keymap.
    (void)run({"wtype", "-s", "150", "ok"}, 10s, compositor->client_env());
    EXPECT_EQ(editor->wait_for_text(QStringLiteral("ok"), 10s), QStringLiteral("ok"));
    editor->clear();

    say(speech_wav);
    press_chord(*compositor);
    const QString typed = editor->wait_for_settled_text(TEXT_LIMIT);
    EXPECT_EQ(typed, expected) << joined(log());
    const auto lines = log();
    EXPECT_TRUE(in_order(lines, {R"(^recorded \d+\.\ds)", R"(^typed \d+ chars$)"})) << joined(lines);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(GREETING.toStdString()), std::string::npos) << "the text is in the log: " << line;
    }
    EXPECT_TRUE(ended_cleanly());
}

// Holding: the release binding stops the recording that the press started. The hold outlasts the speech with
// room to spare, so that a slow start of the player cannot cut its end off.
TEST_F(WaylandEndToEnd, HoldingTheChordRecordsUntilItsRelease) {
    const QString expected = write_settings(true);
    start();
    const auto editor = target();
    Process hold({"wtype", "-M", "ctrl", "-M", "alt", "-P", "F9", "-s", "10000", "-p", "F9", "-m", "alt", "-m", "ctrl"},
                 compositor->client_env());
    ASSERT_TRUE(wait_until([&] { return overlay().has_value(); }, 20s)) << "no overlay; log:\n" << joined(log());
    say(speech_wav);
    const auto status = hold.wait(20s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const QString typed = editor->wait_for_settled_text(TEXT_LIMIT);
    EXPECT_EQ(typed, expected) << joined(log());
    EXPECT_TRUE(ended_cleanly());
}

// The paste fallback of a whole dictation: a character without a keysym (a noncharacter) makes typing refuse the
// text, which then arrives by the data-control clipboard and Ctrl+V; the user's clipboard comes back afterwards.
TEST_F(WaylandEndToEnd, UntypableTextIsPastedAndTheUsersClipboardComesBack) {
    const QString expected = write_settings(false, GREETING + QChar(0xFDEF));
    start();
    const std::string before = user_home.toStdString() + "/before.txt";
    test::write_all(QString::fromStdString(before), QByteArrayLiteral("что было до"));
    Process copied({"sh", "-c", R"(exec wl-copy --foreground --type text/plain\;charset=utf-8 < "$0")", before},
                   compositor->client_env());
    const auto editor = target();
    press_chord(*compositor);
    ASSERT_TRUE(wait_until([&] { return overlay().has_value(); }, 20s)) << "no overlay; log:\n" << joined(log());
    say(speech_wav);
    press_chord(*compositor);
    EXPECT_EQ(editor->wait_for_settled_text(TEXT_LIMIT), expected) << joined(log());
    EXPECT_TRUE(in_order(log(), {"^typing refused, falling back to the clipboard$", R"(^pasted \d+ chars$)"}))
        << joined(log());
    const std::string out = run({"wl-paste", "--no-newline"}, 10s, compositor->client_env());
    EXPECT_EQ(out, "что было до\n") << "the user's clipboard (run gives whole lines)";
    EXPECT_TRUE(ended_cleanly());
}

} // namespace
} // namespace sayquill::e2e
