// SPDX-License-Identifier: MIT
// The virtual desktop of the end-to-end tests: a window manager and a tray host on the test session's X display,
// windows found by the process that owns them, screenshots, the tray dot's colour, and input through XTest.
#pragma once

#include "support/process.h"
#include "support/wait.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Xlib stays out of this header: its macros (Bool, Status, None) break Qt and GoogleTest headers included after it.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier): Xlib's own name for Display

namespace sayquill::e2e {

// The shared test helpers, under the names the end-to-end tests use.
using test::become_subreaper;
using test::descendants;
using test::describe_status;
using test::leftovers;
using test::Process;
using test::run;
using test::wait_until;

/// An X window id (Xlib's Window).
using WindowId = unsigned long;

/// A rectangle in root-window coordinates.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    [[nodiscard]] int centre_x() const { return x + width / 2; }
    [[nodiscard]] int centre_y() const { return y + height / 2; }
};

/// The tray dot's colours by state name ("idle", "recording", "working", "off").
struct StateColour {
    const char* state;
    QColor colour;
};
extern const std::vector<StateColour> STATE_COLOURS;

/// The dot's colour in a picture of the tray icon (the 64x64 icon scaled to any size): the most frequent colour
/// in a small disc that lies inside the dot both over the logo and alone. Absent for an empty picture.
std::optional<QColor> dot_colour(const QImage& icon);

/// The state whose colour is nearest to `colour` and close enough to be that dot drawn at another size;
/// otherwise "other #rrggbb".
std::string state_of(const QColor& colour);

/// openbox and trayer on the display of `DISPLAY`, started by the constructor and ended by the destructor; one
/// Xlib connection for queries and XTest input. Thread: the one that made it.
class Desktop final {
  public:
    /// Throws std::runtime_error when the display cannot be opened or a program does not come up in time.
    Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;
    ~Desktop();

    /// The processes this desktop started.
    [[nodiscard]] std::set<pid_t> pids() const;

    /// Mapped windows that `pid` owns (by _NET_WM_PID), anywhere in the tree; `top_level` only children of the
    /// root window.
    std::vector<WindowId> windows_of(pid_t pid, bool top_level);
    /// The mapped tray icon window of `pid` inside the tray host, once it has been embedded.
    std::optional<WindowId> tray_icon(pid_t pid);
    /// The tray host's bar (0 while it is not shown).
    [[nodiscard]] WindowId tray_window();
    Rect geometry(WindowId window);
    /// Whether `window` is override-redirect (a popup menu rather than a managed window).
    bool is_popup(WindowId window);
    QString title(WindowId window);

    /// The screen's pixels in `area`.
    QImage grab(const Rect& area);

    void move_pointer(int x, int y);
    /// Presses and releases `button` where the pointer is.
    void click(unsigned button);
    void press_button(unsigned button, bool is_down);
    /// Presses and releases the key of `keysym`.
    void key(unsigned long keysym);
    /// Presses `keysym` with Control held.
    void control_key(unsigned long keysym);
    /// Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW) and waits until it reports it active.
    bool activate(WindowId window, std::chrono::milliseconds limit = std::chrono::seconds(5));
    [[nodiscard]] WindowId active_window();
    /// Asks the window manager to close `window` as its close button would (_NET_CLOSE_WINDOW).
    void close(WindowId window);
    /// Kills the tray host, as a crashing panel does, and starts a new one. Throws std::runtime_error.
    void restart_tray();

  private:
    bool _owned(const char* selection);
    void _start_tray();

    struct CloseDisplay {
        void operator()(_XDisplay* display) const;
    };
    std::unique_ptr<_XDisplay, CloseDisplay> owned_display_;
    _XDisplay* display_ = nullptr;
    std::unique_ptr<Process> window_manager_;
    std::unique_ptr<Process> tray_;
};

/// Samples the colour of a tray icon every few milliseconds on a thread of its own (with its own X connection)
/// and keeps the sequence of states seen, each change once.
class DotWatcher final {
  public:
    explicit DotWatcher(const Rect& icon);
    DotWatcher(const DotWatcher&) = delete;
    DotWatcher& operator=(const DotWatcher&) = delete;
    ~DotWatcher();

    /// The states seen so far, in order, consecutive repeats folded.
    std::vector<std::string> seen();
    /// The current state.
    std::string now();
    /// Waits until the current state is `state`.
    bool wait_for(const std::string& state, std::chrono::milliseconds limit);

  private:
    void _watch();

    Rect icon_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_; // guards seen_
    std::vector<std::string> seen_;
    std::thread thread_;
};

} // namespace sayquill::e2e
