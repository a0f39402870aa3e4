// SPDX-License-Identifier: MIT
// One run of the built `sayquill` on the virtual desktop.
#include "e2e/app_session.h"

#include "support/files.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <X11/keysym.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace sayquill::e2e {

using namespace std::chrono_literals;

std::string executable() {
    const char* other = std::getenv("SAYQUILL_E2E_EXECUTABLE");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(SAYQUILL_EXECUTABLE);
}

QString default_model_file(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("ggml-small-q8_0.bin"));
}

testing::AssertionResult prepare_test_session(const QString& models) {
    if (std::getenv("DISPLAY") == nullptr) {
        return testing::AssertionFailure() << "needs an X display";
    }
    if (std::getenv("PULSE_SERVER") == nullptr) {
        return testing::AssertionFailure() << "needs the PulseAudio server of scripts/test-session";
    }
    const QString model = default_model_file(models);
    if (!QDir().mkpath(models) || !QFile::copy(QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin"), model)) {
        return testing::AssertionFailure() << "cannot put the tiny model at " << model.toStdString();
    }
    return testing::AssertionSuccess();
}

std::vector<std::string> log_lines(const QString& path) {
    std::vector<std::string> out;
    std::istringstream in(test::read_all(path).toStdString());
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d  )");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back(); // the Windows program's CR LF
        }
        out.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
    }
    return out;
}

bool wait_for_log_line(const QString& path, const std::string& pattern, std::chrono::milliseconds limit) {
    const std::regex re(pattern);
    return wait_until(
        [&] {
            const auto lines = log_lines(path);
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& l) { return std::regex_search(l, re); });
        },
        limit);
}

testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    std::size_t next = 0;
    for (const std::string& pattern : patterns) {
        const std::regex re(pattern);
        while (next < lines.size() && !std::regex_search(lines[next], re)) {
            ++next;
        }
        if (next == lines.size()) {
            std::string all;
            for (const std::string& l : lines) {
                all += "\n  " + l;
            }
            return testing::AssertionFailure() << "no line matches /" << pattern << "/ after the lines before it; the"
                                               << " log:" << all;
        }
        ++next;
    }
    return testing::AssertionSuccess();
}

int sink_volume(const std::string& sink) {
    const std::string out = run({"pactl", "get-sink-volume", sink});
    const auto at = out.find("front-left");
    const auto colon = out.find(':', at);
    if (at == std::string::npos || colon == std::string::npos) {
        throw std::runtime_error("unexpected pactl output: " + out);
    }
    return std::stoi(out.substr(colon + 1));
}

namespace {

/// The lines of `pactl list short KIND`, each split at its tabs.
std::vector<std::vector<std::string>> pactl_list(const std::string& kind) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(run({"pactl", "list", "short", kind}));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string field; std::getline(cells, field, '\t');) {
            fields.push_back(field);
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

/// `pactl list short source-outputs`, for failure messages.
std::string pulse_recordings() {
    return run({"pactl", "list", "short", "source-outputs"});
}

/// The largest absolute sample of a sound file, as sox reports it (1.0 = full scale).
double sound_peak(const QString& wav) {
    const std::string out = run({"sh", "-c", "sox \"$0\" -n stat 2>&1", wav.toStdString()});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Maximum amplitude:\s+([0-9.]+))"))) {
        throw std::runtime_error("no peak in sox's report: " + out);
    }
    return std::stod(m[1].str());
}

/// Lines of `lines` that `pattern` (an ECMAScript regular expression) matches somewhere.
std::size_t count_matching(const std::vector<std::string>& lines, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_search(l, re); }));
}

/// A recording stream of the PulseAudio server: its index and the name of the source it records from.
struct Recording {
    std::string index;
    std::string source;
};

/// The one recording stream of one channel at 16,000 Hz (the application's; the session's own readers take two
/// channels at 44,100 Hz), or absent when there is none or more than one.
std::optional<Recording> application_recording() {
    std::map<std::string, std::string> source_names;
    for (const auto& row : pactl_list("sources")) {
        if (row.size() >= 2) {
            source_names[row[0]] = row[1];
        }
    }
    std::vector<Recording> found;
    for (const auto& row : pactl_list("source-outputs")) {
        // index, source index, client, driver, sample format
        if (row.size() >= 5 && row[4].find(" 1ch 16000Hz") != std::string::npos) {
            found.push_back({row[0], source_names[row[1]]});
        }
    }
    return found.size() == 1 ? std::optional<Recording>(found.front()) : std::nullopt;
}

// The session's microphone as scripts/test-session loads it.
const std::string MICROPHONE_SOURCE = "vmic";
const std::string MICROPHONE_MODULE_ARGUMENTS = "master=micfeed.monitor source_name=" + MICROPHONE_SOURCE;
// Where PulseAudio moves the recording once the microphone is gone.
const std::string SPARE_SOURCE = "vmic_spare";

} // namespace

testing::AssertionResult write_settings_keeping_the_model(const QString& dir) {
    QJsonObject settings =
        QJsonDocument::fromJson(test::read_all(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"))).object();
    settings[QStringLiteral("unload_when_idle")] = false;
    if (!QDir().mkpath(dir) ||
        !test::write_all(QDir(dir).filePath(QStringLiteral("config.json")), QJsonDocument(settings).toJson())) {
        return testing::AssertionFailure() << "cannot write the settings file in " << dir.toStdString();
    }
    return testing::AssertionSuccess();
}

MicrophoneUnplug::MicrophoneUnplug() {
    std::string out =
        run({"pactl", "load-module", "module-remap-source", "master=micfeed.monitor", "source_name=" + SPARE_SOURCE});
    out.erase(out.find_last_not_of(" \n") + 1);
    spare_module_ = out;
}

testing::AssertionResult MicrophoneUnplug::unplug_under_recording() {
    std::optional<Recording> recording;
    if (!wait_until([&] { return (recording = application_recording()).has_value(); }, 5s)) {
        return testing::AssertionFailure() << "no recording stream of the application:\n" << pulse_recordings();
    }
    if (recording->source != MICROPHONE_SOURCE) {
        return testing::AssertionFailure() << "the application records from " << recording->source;
    }
    const auto rows = pactl_list("modules");
    const auto module = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
        return row.size() >= 3 && row[1] == "module-remap-source" && row[2] == MICROPHONE_MODULE_ARGUMENTS;
    });
    if (module == rows.end()) {
        throw std::runtime_error("the session's microphone source " + MICROPHONE_SOURCE + " is not loaded");
    }
    run({"pactl", "unload-module", (*module)[0]});
    is_unplugged_ = true;
    std::optional<Recording> moved;
    if (!wait_until(
            [&] {
                moved = application_recording();
                return moved && moved->source == SPARE_SOURCE;
            },
            5s)) {
        return testing::AssertionFailure() << "PulseAudio did not move the recording to the spare source:\n"
                                           << pulse_recordings();
    }
    if (moved->index != recording->index) {
        return testing::AssertionFailure()
               << "stream " << moved->index << " on the spare source, not the moved " << recording->index;
    }
    return testing::AssertionSuccess();
}

MicrophoneUnplug::~MicrophoneUnplug() {
    try {
        if (is_unplugged_) {
            run({"pactl", "load-module", "module-remap-source", "master=micfeed.monitor",
                 "source_name=" + MICROPHONE_SOURCE});
        }
        run({"pactl", "set-default-source", MICROPHONE_SOURCE});
        run({"pactl", "unload-module", spare_module_});
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the session's microphone was not put back: " << e.what();
    }
}

SplitSentence split_sentence(const QString& dir) {
    if (!QDir().mkpath(dir)) {
        throw std::runtime_error("cannot make " + dir.toStdString());
    }
    SplitSentence sentence{QDir(dir).filePath(QStringLiteral("before.wav")),
                           QDir(dir).filePath(QStringLiteral("after.wav"))};
    const std::string loud = QDir(dir).filePath(QStringLiteral("before-loud.wav")).toStdString();
    run({"espeak-ng", "-v", "ru", "-s", "150", "-w", loud, "Проверка диктовки. Раз, два, три."});
    run({"sox", loud, sentence.before.toStdString(), "vol", "0.25"});
    run({"espeak-ng", "-v", "ru", "-s", "150", "-w", sentence.after.toStdString(), "Четыре, пять, шесть."});
    sentence.after_peak = sound_peak(sentence.after);
    if (sentence.after_peak <= 2 * sound_peak(sentence.before)) {
        throw std::runtime_error("the words after are not the louder ones");
    }
    for (const QString& half : {sentence.before, sentence.after}) {
        sentence.seconds += std::stod(run({"soxi", "-D", half.toStdString()}));
    }
    return sentence;
}

testing::AssertionResult kept_both_halves(const std::vector<std::string>& lines, const SplitSentence& sentence) {
    if (count_matching(lines, R"(^recorded \d+\.\ds)") != 1 || count_matching(lines, R"(^typed \d+ chars$)") != 1) {
        return testing::AssertionFailure() << "not one recording typed once: " << joined(lines);
    }
    if (count_matching(lines, "^PortAudioError: |^microphone unavailable: ") != 0) {
        return testing::AssertionFailure() << "the microphone was reported lost: " << joined(lines);
    }
    const std::regex summary(R"(^recorded (\d+\.\d)s, rms=\d+\.\d{4}, peak=(\d\.\d{3})$)");
    std::smatch m;
    const auto line =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return std::regex_match(l, m, summary); });
    if (line == lines.end()) {
        return testing::AssertionFailure() << "no recording summary: " << joined(lines);
    }
    if (std::stod(m[1].str()) < sentence.seconds - 0.15) {
        return testing::AssertionFailure() << "shorter than the words before and after: " << *line;
    }
    if (std::stod(m[2].str()) < 0.8 * sentence.after_peak) {
        return testing::AssertionFailure() << "the words after the unplug did not reach it: " << *line;
    }
    return testing::AssertionSuccess();
}

LocalServer::LocalServer(const std::vector<std::string>& argv)
    : process_(std::make_unique<Process>(argv, std::map<std::string, std::string>{}, true)) {
    const auto port = process_->read_line(10s);
    if (!port || port->empty()) {
        throw std::runtime_error(argv.at(1) + " printed no port");
    }
    port_ = *port;
}

std::vector<std::string> LocalServer::lines() {
    while (process_) {
        auto line = process_->read_line(0ms);
        if (!line) {
            break;
        }
        lines_.push_back(*line);
    }
    return lines_;
}

void LocalServer::stop() {
    (void)lines();
    process_.reset();
}

AppSession::AppSession(const QString& models_served) {
    if (!scratch_.isValid()) {
        throw std::runtime_error("no temporary folder");
    }
    for (const char* sub : {"appdata", "models"}) {
        QDir(scratch_.path()).mkpath(QString::fromLatin1(sub));
    }
    model_server_ = std::make_unique<LocalServer>(
        std::vector<std::string>{"python3", SAYQUILL_MODEL_SERVER, models_served.toStdString()});
    desktop_ = std::make_unique<Desktop>();
}

AppSession::~AppSession() {
    // The application before the desktop, so that its windows never outlive the window manager's last look.
    app_.reset();
    desktop_.reset();
    model_server_.reset();
}

QString AppSession::settings_dir() const {
    return scratch_.filePath(QStringLiteral("appdata/Sayquill"));
}

QString AppSession::models_dir() const {
    return scratch_.filePath(QStringLiteral("models"));
}

QString AppSession::runtime_dir() const {
    QString dir = scratch_.filePath(QStringLiteral("runtime"));
    // Its own meeting place of the program's copies, apart from any other test's (and owner-only, as Qt wants).
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

std::map<std::string, std::string> AppSession::environment() const {
    return {
        {"APPDATA", scratch_.filePath(QStringLiteral("appdata")).toStdString()},
        {"XDG_RUNTIME_DIR", runtime_dir().toStdString()},
        {"SAYQUILL_MODELS_DIR", models_dir().toStdString()},
        {"SAYQUILL_MODEL_URL", model_server_->url() + "/files"},
        {"QT_QPA_PLATFORM", "xcb"},
        // ALSA's plugins keep memory past their unloading (as in the audio tests); anything else leaking still
        // fails the exit code.
        {"LSAN_OPTIONS", "suppressions=" SAYQUILL_LSAN_SUPPRESSIONS ":fast_unwind_on_malloc=0"},
    };
}

void AppSession::start(const std::map<std::string, std::string>& extra, const std::vector<std::string>& wrapper) {
    auto env = environment();
    for (const auto& [name, value] : extra) {
        env[name] = value;
    }
    std::vector<std::string> argv = wrapper;
    argv.push_back(executable());
    app_ = std::make_unique<Process>(argv, env);
}

std::set<pid_t> AppSession::ours() const {
    std::set<pid_t> out = desktop_->pids();
    out.insert(model_server_->pid());
    out.insert(extra_ours_.begin(), extra_ours_.end());
    return out;
}

std::vector<std::string> AppSession::log() {
    return log_lines(QDir(settings_dir()).filePath(QStringLiteral("sayquill.log")));
}

bool AppSession::wait_for_log(const std::string& pattern, std::chrono::milliseconds limit) {
    return wait_for_log_line(QDir(settings_dir()).filePath(QStringLiteral("sayquill.log")), pattern, limit);
}

std::optional<Rect> AppSession::wait_for_tray_icon(std::chrono::milliseconds limit) {
    std::optional<WindowId> icon;
    if (!wait_until([&] { return (icon = desktop_->tray_icon(app_->pid())).has_value(); }, limit)) {
        return std::nullopt;
    }
    // The icon's own window when the tray host gives one; else the host's geometry holds the one icon.
    Rect r = desktop_->geometry(*icon);
    if (r.width <= 0 || r.height <= 0) {
        r = desktop_->geometry(desktop_->tray_window());
    }
    return r;
}

std::size_t AppSession::shown_menus() {
    const auto windows = desktop_->windows_of(app_->pid(), true);
    return static_cast<std::size_t>(
        std::count_if(windows.begin(), windows.end(), [&](WindowId w) { return desktop_->is_popup(w); }));
}

testing::AssertionResult AppSession::open_menu(const Rect& icon) {
    desktop_->move_pointer(icon.centre_x(), icon.centre_y());
    desktop_->click(3);
    if (!wait_until([&] { return shown_menus() > 0; }, 10s)) {
        return testing::AssertionFailure() << "no menu opened on a right click on the tray icon";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult AppSession::pick_last_menu_item(const Rect& icon) {
    if (auto opened = open_menu(icon); !opened) {
        return opened;
    }
    desktop_->key(XK_Up);
    desktop_->key(XK_Return);
    return testing::AssertionSuccess();
}

testing::AssertionResult AppSession::ended_cleanly(std::chrono::milliseconds limit) {
    const auto status = app_->wait(limit);
    if (!status) {
        return testing::AssertionFailure() << "sayquill did not end within " << limit.count() << " ms";
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return testing::AssertionFailure() << "sayquill " << describe_status(*status);
    }
    // A child of the application may take a moment to notice that its parent is gone.
    std::map<pid_t, std::string> left;
    wait_until([&] { return (left = leftovers(app_->pid(), ours())).empty(); }, 10s);
    if (!left.empty()) {
        std::string list;
        for (const auto& [pid, command] : left) {
            list += "\n  " + command;
            // Not to disturb the next test.
            ::kill(pid, SIGKILL);
        }
        return testing::AssertionFailure() << "processes left behind:" << list;
    }
    return testing::AssertionSuccess();
}

/// Plays `wav` into the microphone feed and waits until it has been played.
void say(const QString& wav) {
    run({"paplay", "-d", "micfeed", wav.toStdString()}, 60s);
}

/// Whether `seen` holds `wanted` in this order (other states may come between).
bool went_through(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
    std::size_t i = 0;
    for (const std::string& s : seen) {
        if (i < wanted.size() && s == wanted[i]) {
            ++i;
        }
    }
    return i == wanted.size();
}

/// Managed windows of the application big enough to be the settings window (not a menu, a balloon, or the tray
/// icon's window before the tray host has taken it).
std::vector<WindowId> settings_windows(Desktop& desktop, pid_t pid) {
    auto windows = desktop.windows_of(pid, true);
    std::erase_if(windows, [&](WindowId w) { return desktop.is_popup(w) || desktop.geometry(w).width < 200; });
    return windows;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) {
        out += (out.empty() ? "" : " -> ") + s;
    }
    return out;
}

} // namespace sayquill::e2e
