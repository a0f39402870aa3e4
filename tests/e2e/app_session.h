// SPDX-License-Identifier: MIT
// One run of the built `sayquill` as a new user meets it: fresh settings and models folders, a local server for
// the model download, the virtual desktop, and what the tests read back (log, tray dot, leftovers, volume).
#pragma once

#include "e2e/desktop.h"

#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace sayquill::e2e {

/// The executable under test: `SAYQUILL_E2E_EXECUTABLE` when set (another build of it), else the one this
/// build made.
std::string executable();

/// The default model "small" as the model store names its file in the models folder `dir`.
QString default_model_file(const QString& dir);

/// What every end-to-end test starts from: an X display and the PulseAudio server of scripts/test-session, and
/// the tiny fixture model as the default model's file in `models` (made if missing).
testing::AssertionResult prepare_test_session(const QString& models);

/// The application's log lines without their "%H:%M:%S  " time stamps.
std::vector<std::string> log_lines(const QString& path);

/// Waits until a line of the log at `path` matches `pattern` (searched within the line).
bool wait_for_log_line(const QString& path, const std::string& pattern, std::chrono::milliseconds limit);

/// Whether each of `patterns` (ECMAScript regular expressions, searched within a line) matches a line after the
/// line that matched the pattern before it; the message names the first pattern that found no line.
testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& patterns);

/// Plays `wav` into the microphone feed and waits until it has been played.
void say(const QString& wav);

/// Whether `seen` holds `wanted` in this order (other states may come between).
bool went_through(const std::vector<std::string>& seen, const std::vector<std::string>& wanted);

/// Managed windows of the application big enough to be the settings window (not a menu, a balloon, or the tray
/// icon's window before the tray host has taken it).
std::vector<WindowId> settings_windows(Desktop& desktop, pid_t pid);

/// `v` joined with " -> ", for failure messages.
std::string joined(const std::vector<std::string>& v);

/// The raw volume (65536 = 100 %) of the first channel of a PulseAudio sink.
int sink_volume(const std::string& sink);

/// The settings file of a returning user written into `dir`: the defaults of tests/fixtures, except that the model
/// is loaded at start and kept, so that no model load competes with a recording for the processor.
testing::AssertionResult write_settings_keeping_the_model(const QString& dir);

/// The session's microphone source `vmic` is unloaded while the application records from it, as when a device
/// goes away; a spare source on the same feed, loaded first, is where PulseAudio moves the recording. The
/// destructor loads `vmic` again as the default source and unloads the spare (its streams move back).
class MicrophoneUnplug final {
  public:
    /// Loads the spare. Throws std::runtime_error when pactl fails.
    MicrophoneUnplug();
    MicrophoneUnplug(const MicrophoneUnplug&) = delete;
    MicrophoneUnplug& operator=(const MicrophoneUnplug&) = delete;
    ~MicrophoneUnplug();

    /// Unloads `vmic` under the application's recording and waits until PulseAudio has moved that same stream to
    /// the spare; fails, naming PulseAudio's recording streams, when the recording was not on `vmic` or did not
    /// move. Throws std::runtime_error when pactl fails.
    testing::AssertionResult unplug_under_recording();

  private:
    std::string spare_module_;
    bool is_unplugged_ = false;
};

/// A sentence in two WAV files: the words said before the microphone is unplugged, at a quarter of espeak-ng's
/// level, and the louder words after it, so that only the words after can give a recording its peak.
struct SplitSentence {
    QString before;
    QString after;
    double after_peak = 0.0;
    double seconds = 0.0; ///< both halves
};

/// Made in `dir` by espeak-ng and sox. Throws std::runtime_error when they fail.
SplitSentence split_sentence(const QString& dir);

/// Whether the log `lines` hold one dictation whose one recording kept both halves of `sentence` (as long as both,
/// with the peak of the words after), typed once, with no microphone reported lost or unavailable.
testing::AssertionResult kept_both_halves(const std::vector<std::string>& lines, const SplitSentence& sentence);

/// A program that prints its port as its first line, then keeps serving; its further lines are kept.
class LocalServer final {
  public:
    /// Throws std::runtime_error when it does not print a port within 10 s.
    explicit LocalServer(const std::vector<std::string>& argv);
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + port_; }
    /// The lines it printed after its port, up to now.
    std::vector<std::string> lines();
    /// Ends it: connections are refused from now on.
    void stop();
    [[nodiscard]] pid_t pid() const { return process_ ? process_->pid() : -1; }

  private:
    std::unique_ptr<Process> process_;
    std::string port_;
    std::vector<std::string> lines_;
};

/// Fresh folders, the model server, the desktop, and the application once `start` is called.
class AppSession final {
  public:
    /// `models_served`: the folder whose ggml files the model server serves.
    explicit AppSession(const QString& models_served);
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;
    ~AppSession();

    Desktop& desktop() { return *desktop_; }
    [[nodiscard]] QString settings_dir() const;
    [[nodiscard]] QString models_dir() const;
    /// `XDG_RUNTIME_DIR` of the application (made when missing).
    [[nodiscard]] QString runtime_dir() const;
    [[nodiscard]] QString scratch(const QString& name) const { return scratch_.filePath(name); }
    [[nodiscard]] std::map<std::string, std::string> environment() const;

    /// Starts `sayquill` with `extra` environment on top of `environment()`.
    /// `wrapper`: a command line that runs the executable given as its last argument (empty: none).
    void start(const std::map<std::string, std::string>& extra = {}, const std::vector<std::string>& wrapper = {});
    Process& app() { return *app_; }
    /// The processes the test itself runs beside the application (desktop, servers, target window).
    std::set<pid_t> ours() const;
    void also_ours(pid_t pid) { extra_ours_.insert(pid); }

    std::vector<std::string> log();
    /// Waits until a log line matches `pattern`.
    bool wait_for_log(const std::string& pattern, std::chrono::milliseconds limit);
    /// Waits for the application's tray icon to be embedded and shown; its place on the screen.
    std::optional<Rect> wait_for_tray_icon(std::chrono::milliseconds limit);
    /// Right click on the icon; waits until the menu is shown.
    testing::AssertionResult open_menu(const Rect& icon);
    /// The application's menus (override-redirect windows) on the screen now.
    std::size_t shown_menus();
    /// Right click on the icon, then Up and Return: the menu's last item.
    testing::AssertionResult pick_last_menu_item(const Rect& icon);
    /// Waits for the end: exit code 0, no process of its group or orphan of it left.
    testing::AssertionResult ended_cleanly(std::chrono::milliseconds limit);

  private:
    QTemporaryDir scratch_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<LocalServer> model_server_;
    std::unique_ptr<Process> app_;
    std::set<pid_t> extra_ours_;
};

} // namespace sayquill::e2e
