// SPDX-License-Identifier: MIT
// The Windows program as a new user meets it, under Wine on the test desktop: the installed application folder
// of the MinGW build (SAYQUILL_WINDOWS_BUILD) in a fresh Wine prefix, openbox and trayer (Wine docks its tray
// icons there), the PulseAudio microphone (reached through winepulse) and a Win32 EDIT control to type into.
#include "e2e/app_session.h"
#include "e2e/desktop.h"
#include "support/files.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sayquill::e2e {
namespace {

using namespace std::chrono_literals;

const std::string WINE = "/usr/lib/wine/wine64";
const std::string WINESERVER = "/usr/lib/wine/wineserver";
const std::string TARGET_TITLE = "Цель диктовки";
// Wine starts its services on the first program of a prefix; every bound is for a loaded machine.
constexpr auto START_LIMIT = 60s;
constexpr auto TEXT_LIMIT = 90s;

/// Live processes whose environment names `prefix` as their WINEPREFIX: Wine's services and every Windows
/// program of that prefix (a Windows child is not a Unix child of its parent), with their command lines.
std::map<pid_t, std::string> wine_processes(const std::string& prefix) {
    std::map<pid_t, std::string> out;
    const std::string wanted = "WINEPREFIX=" + prefix;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool is_pid = false;
        const pid_t pid = entry.toInt(&is_pid);
        if (!is_pid || pid == ::getpid()) {
            continue;
        }
        const QByteArray environ = test::read_all(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.split('\0').contains(QByteArray::fromStdString(wanted))) {
            continue;
        }
        const QByteArray status = test::read_all(QStringLiteral("/proc/%1/stat").arg(pid));
        const auto state_at = status.lastIndexOf(')') + 2;
        if (state_at < 2 || state_at >= status.size() || status.at(state_at) == 'Z') {
            continue;
        }
        QByteArray command = test::read_all(QStringLiteral("/proc/%1/cmdline").arg(pid));
        command.replace('\0', ' ');
        out[pid] = command.trimmed().toStdString();
    }
    return out;
}

std::optional<pid_t> find_process(const std::string& prefix, const std::string& part) {
    for (const auto& [pid, command] : wine_processes(prefix)) {
        if (command.find(part) != std::string::npos) {
            return pid;
        }
    }
    return std::nullopt;
}

/// A fresh Wine prefix with a persistent server, ended with everything of it when this goes.
class WinePrefix final {
  public:
    explicit WinePrefix(const QString& path) : path_(path.toStdString()) {
        QDir().mkpath(path);
        env_ = {{"WINEPREFIX", path_},
                {"WINEDEBUG", "-all"},
                // No Mono or Gecko: their installers would wait for a click on a new prefix.
                {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
        // Wine's background processes keep whatever output they are given: none of them may hold our pipes.
        run({"sh", "-c", "\"$0\" -p >/dev/null 2>&1 </dev/null", WINESERVER}, 30s, env_);
        run({"sh", "-c", "\"$0\" wineboot -i >/dev/null 2>&1 </dev/null", WINE}, 120s, env_);
        // A crash must end its process, not wait for a click in the crash dialog.
        run({"sh", "-c",
             "\"$0\" reg add 'HKCU\\Software\\Wine\\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f "
             ">/dev/null 2>&1 </dev/null",
             WINE},
            60s, env_);
    }
    WinePrefix(const WinePrefix&) = delete;
    WinePrefix& operator=(const WinePrefix&) = delete;
    ~WinePrefix() {
        try {
            run({WINESERVER, "-k"}, 30s, env_);
            run({WINESERVER, "-w"}, 30s, env_);
        } catch (const std::exception&) {
            // A server that is already gone is what we want.
        }
        for (const auto& [pid, command] : wine_processes(path_)) {
            ::kill(pid, SIGKILL);
        }
    }

    [[nodiscard]] const std::map<std::string, std::string>& env() const { return env_; }
    /// `%APPDATA%` of the prefix's user, as a Linux path (Wine names the user's folder after the Unix user).
    [[nodiscard]] QString appdata() const {
        const QDir users(QString::fromStdString(path_) + QStringLiteral("/drive_c/users"));
        for (const QString& user : users.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (user != QStringLiteral("Public")) {
                return users.filePath(user + QStringLiteral("/AppData/Roaming"));
            }
        }
        return users.filePath(QStringLiteral("?/AppData/Roaming"));
    }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::map<std::string, std::string> env_;
};

/// A Linux path as Windows programs under Wine name it (Windows takes forward slashes too).
std::string windows_path(const QString& path) {
    return "Z:" + path.toStdString();
}

/// The Win32 window the dictation types into (tests/windows/edit_target.cpp), and what its EDIT control holds.
class EditTarget final {
  public:
    EditTarget(const std::string& program, const std::map<std::string, std::string>& env)
        : process_({WINE, program, TARGET_TITLE}, env, true) {
        ready_ = process_.read_line(START_LIMIT) == std::optional<std::string>("ready");
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }

    /// The control's text once it differs from `before` and has not changed for a second.
    QString wait_for_settled_text(std::chrono::milliseconds limit, const QString& before = {}) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto line = process_.read_line(text_ == before ? 200ms : 1s);
            if (line) {
                _take(*line);
            } else if (text_ != before) {
                return text_;
            }
        }
        return text_;
    }

  private:
    void _take(const std::string& line) {
        if (line.rfind("text ", 0) != 0) {
            return;
        }
        std::string text;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                text += line[++i] == 'n' ? '\n' : line[i];
            } else {
                text += line[i];
            }
        }
        text_ = QString::fromStdString(text);
    }

    Process process_;
    bool ready_ = false;
    QString text_;
};

class WineEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        const char* build = std::getenv("SAYQUILL_WINDOWS_BUILD");
        ASSERT_TRUE(build != nullptr && *build != '\0') << "SAYQUILL_WINDOWS_BUILD names the MinGW build folder";
        build_dir = QString::fromLocal8Bit(build);
        ASSERT_TRUE(scratch.isValid());
        // The default model, already downloaded: the download itself is tested on Linux.
        ASSERT_TRUE(prepare_test_session(models_dir()));
        // The application folder as installed, not the build tree: it must carry everything it loads.
        run({"cmake", "--install", build_dir.toStdString(), "--prefix", app_dir().toStdString(), "--component",
             "Application"},
            120s);
        // The desktop before Wine's, as on a real session: explorer.exe looks for the tray host as it starts.
        virtual_desktop = std::make_unique<Desktop>();
        wine = std::make_unique<WinePrefix>(scratch.filePath(QStringLiteral("prefix")));
    }
    void TearDown() override {
        wine.reset();
        virtual_desktop.reset();
    }

    // Folders named in Cyrillic, as a Russian user's profile folder often is.
    [[nodiscard]] QString app_dir() const { return scratch.filePath(QStringLiteral("Программы/Sayquill")); }
    [[nodiscard]] QString models_dir() const { return scratch.filePath(QStringLiteral("Пользователь/models")); }
    [[nodiscard]] std::string program() const {
        return QDir(app_dir()).filePath(QStringLiteral("Sayquill.exe")).toStdString();
    }
    [[nodiscard]] std::map<std::string, std::string> app_env() const {
        auto env = wine->env();
        env["SAYQUILL_MODELS_DIR"] = windows_path(models_dir());
        return env;
    }
    [[nodiscard]] QString settings_dir() const { return QDir(wine->appdata()).filePath(QStringLiteral("Sayquill")); }
    /// Where Wine's desktop process, explorer.exe, docked the tray icon in the tray host, once the place has
    /// held still for a second (the host may still be laying out its icons); absent, with the failure recorded,
    /// when it did not.
    std::optional<Rect> docked_tray_icon() {
        const auto explorer = find_process(wine->path(), "explorer.exe");
        if (!explorer) {
            ADD_FAILURE() << "Wine's explorer.exe is not running";
            return std::nullopt;
        }
        std::optional<WindowId> icon_window;
        if (!wait_until([&] { return (icon_window = virtual_desktop->tray_icon(*explorer)).has_value(); }, 30s)) {
            ADD_FAILURE() << "no tray icon was docked in the tray host";
            return std::nullopt;
        }
        Rect icon;
        if (!wait_until(
                [&] {
                    const Rect before = icon;
                    icon = virtual_desktop->geometry(*icon_window);
                    return icon.width > 0 && icon.x == before.x && icon.y == before.y && icon.width == before.width &&
                           icon.height == before.height;
                },
                30s, 1s)) {
            ADD_FAILURE() << "the tray icon does not hold still";
            return std::nullopt;
        }
        return icon;
    }
    /// The EDIT window (tests/windows/edit_target.cpp), activated, with the pointer over it; null, with the
    /// failure recorded, when it did not come up or take the focus.
    std::unique_ptr<EditTarget> focused_target() {
        auto target = std::make_unique<EditTarget>(
            QDir(build_dir).filePath(QStringLiteral("tests/edit_target.exe")).toStdString(), wine->env());
        std::vector<WindowId> windows;
        if (!target->ready() ||
            !wait_until([&] { return !(windows = virtual_desktop->windows_of(target->pid(), true)).empty(); }, 10s)) {
            ADD_FAILURE() << "the EDIT window did not come up";
            return nullptr;
        }
        if (!virtual_desktop->activate(windows.front())) {
            ADD_FAILURE() << "the window manager did not activate the target";
            return nullptr;
        }
        const Rect where = virtual_desktop->geometry(windows.front());
        virtual_desktop->move_pointer(where.centre_x(), where.centre_y());
        return target;
    }
    [[nodiscard]] QString log_path() const { return QDir(settings_dir()).filePath(QStringLiteral("sayquill.log")); }
    std::vector<std::string> log() { return log_lines(log_path()); }
    /// What `Sayquill.exe --transcribe` makes of `wav` with the same model, under the same Wine.
    QString transcribe(const QString& wav) {
        const std::string out =
            run({WINE, program(), "--transcribe", windows_path(wav), "--model",
                 windows_path(default_model_file(models_dir())), "--language", "ru", "--device", "cpu"},
                120s, app_env());
        return QString::fromStdString(out).trimmed();
    }

    QTemporaryDir scratch;
    QString build_dir;
    std::unique_ptr<WinePrefix> wine;
    std::unique_ptr<Desktop> virtual_desktop;
};

TEST_F(WineEndToEnd, FirstRunTrayDictationOneCopyItsCommandsAndQuitThroughTheMenu) {
    Desktop& desktop = *virtual_desktop;
    const QString config = QDir(settings_dir()).filePath(QStringLiteral("config.json"));
    Process app({WINE, program()}, app_env());

    // First run: the settings window opens and building it writes config.json under the prefix's %APPDATA%.
    std::vector<WindowId> windows;
    ASSERT_TRUE(wait_until(
        [&] {
            windows = settings_windows(desktop, app.pid());
            return !windows.empty();
        },
        START_LIMIT))
        << "no settings window on the first run";
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(config); }, 10s)) << "no " << config.toStdString();
    const QByteArray saved = test::read_all(config);
    EXPECT_TRUE(saved.contains("\r\n") && saved.count('\n') == saved.count("\r\n"))
        << "config.json's lines do not all end in CR LF";
    desktop.close(windows.front());
    ASSERT_TRUE(wait_until([&] { return settings_windows(desktop, app.pid()).empty(); }, 10s))
        << "the settings window did not close";
    ASSERT_TRUE(wait_for_log_line(log_path(), "^started$", START_LIMIT)) << "no \"started\" in the log";

    const auto docked = docked_tray_icon();
    ASSERT_TRUE(docked);
    const Rect icon = *docked;
    DotWatcher dot(icon);
    ASSERT_TRUE(dot.wait_for("idle", 20s)) << "the dot reads " << dot.now();

    const auto focused = focused_target();
    ASSERT_TRUE(focused);
    EditTarget& target = *focused;
    const QString wav = scratch.filePath(QStringLiteral("speech.wav"));
    run({"espeak-ng", "-v", "ru", "-s", "150", "-w", wav.toStdString(), "Проверка диктовки. Раз, два, три."});

    // The second extra mouse button over the Win32 window: Wine hands it to the low-level mouse hook.
    desktop.click(9);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now() << "; log:\n" << joined(log());
    say(wav);
    desktop.click(9);
    const QString typed = target.wait_for_settled_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(went_through(dot.seen(), {"idle", "recording", "working", "idle"})) << joined(dot.seen());
    EXPECT_EQ(typed, transcribe(wav));
    EXPECT_TRUE(
        in_order(log(), {"^started$", R"(^recorded \d+\.\ds, rms=\d+\.\d{4}, peak=\d\.\d{3}$)",
                         R"(^\d+\.\ds of audio -> \d+ chars in \d+\.\ds$)", "^target window: " + TARGET_TITLE + "$",
                         "^typed " + std::to_string(typed.toUcs4().size()) + " chars$"}));
    // The recognition process found ggml's CPU variants in the program's Cyrillic-named folder.
    EXPECT_TRUE(in_order(log(), {R"(^CPU: [a-z0-9]+ \((SSE2|SSE4\.2|AVX|AVX2|AVX-512)[A-Z0-9, ]*\)$)"}))
        << joined(log());

    // One copy per session: a second start shows the running copy's settings window and ends at once.
    Process second({WINE, program()}, app_env());
    const auto second_status = second.wait(START_LIMIT);
    ASSERT_TRUE(second_status) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0) << describe_status(*second_status);
    EXPECT_TRUE(wait_for_log_line(log_path(), "^another copy is running: settings window shown$", 10s))
        << joined(log());
    ASSERT_TRUE(wait_until(
        [&] {
            windows = settings_windows(desktop, app.pid());
            return !windows.empty();
        },
        10s))
        << "the running copy did not show its settings window";
    desktop.close(windows.front());
    ASSERT_TRUE(wait_until([&] { return settings_windows(desktop, app.pid()).empty(); }, 10s));

    // Commands bound to a shortcut take the hotkey's road: `--action dictate` starts and, sent again, stops.
    const auto action = [&](const std::string& name) {
        const std::string out =
            run({"sh", "-c", R"("$0" "$1" --action "$2" 2>&1 >/dev/null; echo "exit=$?")", WINE, program(), name},
                START_LIMIT, app_env());
        const auto at = out.rfind("exit=");
        return std::make_pair(at == std::string::npos ? -1 : std::stoi(out.substr(at + 5)), out.substr(0, at));
    };
    const auto target_windows = desktop.windows_of(target.pid(), true);
    ASSERT_FALSE(target_windows.empty());
    ASSERT_TRUE(desktop.activate(target_windows.front()));
    ASSERT_EQ(action("dictate").first, 0);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now() << "; log:\n" << joined(log());
    say(wav);
    ASSERT_EQ(action("dictate").first, 0);
    const QString both = target.wait_for_settled_text(TEXT_LIMIT, typed);
    ASSERT_TRUE(both.startsWith(typed)) << both.toStdString();
    EXPECT_EQ(both.mid(typed.size()).trimmed(), typed) << "the commanded dictation was not typed exactly once";
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    const auto unknown = action("shout");
    EXPECT_EQ(unknown.first, 2);
    EXPECT_NE(unknown.second.find("dictate"), std::string::npos) << unknown.second;

    // Quit through the tray menu: a click on its last item. Keys sent to the menu were sometimes lost under Wine
    // (the menu was shown before it took the keyboard); a click goes to the window under the pointer.
    std::optional<int> status;
    std::string tried;
    for (int attempt = 1; attempt <= 2 && !status; ++attempt) {
        desktop.move_pointer(icon.centre_x(), icon.centre_y());
        desktop.click(3);
        std::optional<WindowId> menu;
        wait_until(
            [&] {
                for (WindowId w : desktop.windows_of(app.pid(), true)) {
                    if (desktop.is_popup(w) && desktop.geometry(w).height > 20) {
                        menu = w;
                    }
                }
                return menu.has_value();
            },
            10s);
        if (!menu) {
            tried += " attempt " + std::to_string(attempt) + ": no menu opened on a right click on the tray icon;";
            continue;
        }
        // The last item's middle: an item is over 20 pixels high, the frame below it a few.
        const Rect shown = desktop.geometry(*menu);
        desktop.move_pointer(shown.centre_x(), shown.y + shown.height - 10);
        std::this_thread::sleep_for(300ms);
        desktop.click(1);
        status = app.wait(15s);
        if (!status) {
            tried += " attempt " + std::to_string(attempt) + ": the click on the last item did not end it;";
        }
    }
    ASSERT_TRUE(status) << "Sayquill.exe did not end:" << tried;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    std::optional<pid_t> worker;
    EXPECT_TRUE(wait_until([&] { return !(worker = find_process(wine->path(), "--worker")); }, 10s))
        << "a recognition process was left running";
    const auto lines = log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("typed ", 0) == 0; }),
              2)
        << joined(lines);
    const auto gone = action("dictate");
    EXPECT_EQ(gone.first, 1);
    EXPECT_NE(gone.second.find("Sayquill не запущен"), std::string::npos) << gone.second;
}

// The source Wine records from goes away mid-sentence. PulseAudio moves Wine's recording stream to another source
// on the same feed, and Wine's waveIn, so PortAudio's MME stream, goes on as if nothing happened: no end reaches
// the program, the words before and after are both in the one recording, and nothing is reported. The words after
// are louder, so that only they can give the recording's peak.
TEST_F(WineEndToEnd, MicrophoneSourceUnloadedMidSentenceKeepsTheWordsBeforeAndAfter) {
    Desktop& desktop = *virtual_desktop;
    // A returning user: the settings file is there, so no window opens.
    ASSERT_TRUE(write_settings_keeping_the_model(settings_dir()));
    Process app({WINE, program()}, app_env());
    ASSERT_TRUE(wait_for_log_line(log_path(), "^started$", START_LIMIT)) << "no \"started\" in the log";
    ASSERT_TRUE(wait_for_log_line(log_path(), R"( on CPU in process \d+$)", START_LIMIT)) << "the model did not load";
    const auto icon = docked_tray_icon();
    ASSERT_TRUE(icon);
    DotWatcher dot(*icon);
    ASSERT_TRUE(dot.wait_for("idle", 20s)) << "the dot reads " << dot.now();
    const auto target = focused_target();
    ASSERT_TRUE(target);

    const SplitSentence sentence = split_sentence(scratch.filePath(QStringLiteral("sentence")));
    MicrophoneUnplug microphone;

    desktop.click(9);
    ASSERT_TRUE(dot.wait_for("recording", 10s)) << "the dot reads " << dot.now() << "; log:\n" << joined(log());
    say(sentence.before);
    EXPECT_TRUE(microphone.unplug_under_recording());
    say(sentence.after);
    EXPECT_EQ(dot.now(), "recording") << "the recording ended with the source; log:\n" << joined(log());
    desktop.click(9);
    const QString typed = target->wait_for_settled_text(TEXT_LIMIT);
    ASSERT_FALSE(typed.isEmpty()) << "no text arrived; log:\n" << joined(log());
    EXPECT_TRUE(dot.wait_for("idle", 10s)) << "the dot reads " << dot.now();
    EXPECT_TRUE(kept_both_halves(log(), sentence));
}

} // namespace
} // namespace sayquill::e2e
