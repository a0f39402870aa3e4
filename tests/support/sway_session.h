// SPDX-License-Identifier: MIT
// A headless sway desktop for the Wayland tests: sway refuses to run as root, so it runs as a system user of
// the tests with a private runtime folder; the tests (root) reach its sockets all the same.
#pragma once

#include "support/process.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sayquill::test {

/// The user the Wayland desktop runs as, made on first use.
inline constexpr const char* SWAY_USER = "sayquill-wayland";

/// A window as sway's tree shows it.
struct SwayWindow {
    std::string app_id; // for windows of XWayland, the class
    std::string title;
    std::string shell; // "xdg_shell", or "xwayland" for an X11 program's window
    bool focused = false;
    bool visible = false;
};

/// sway on one headless output (1280x720, software rendering, no input devices), started by the constructor and
/// ended by the destructor with everything it started. Thread: the one that made it.
class SwaySession final {
  public:
    /// With `xwayland`, sway runs X11 programs through XWayland, whose display the client environment names, and
    /// the seat has a keyboard all along (XWayland needs one); without, it has one only while a client makes one.
    /// Throws std::runtime_error when the user cannot be made or sway does not come up.
    explicit SwaySession(bool xwayland = false);
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;
    ~SwaySession();

    /// A folder of the session that the desktop's user owns (its home; files the tests share with it go here).
    [[nodiscard]] const std::string& home() const { return home_; }
    /// What a client of this desktop needs in its environment: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, SWAYSOCK,
    /// XDG_SESSION_TYPE, and with XWayland its DISPLAY.
    [[nodiscard]] const std::map<std::string, std::string>& client_env() const { return env_; }
    /// sway's IPC: `swaymsg ARGS...`; its output. Throws std::runtime_error when swaymsg fails.
    std::string swaymsg(const std::vector<std::string>& args);
    /// The app_id (or, for windows of XWayland, the class) of the focused window; empty when none has the focus.
    std::string focused_app();
    /// Waits until the window titled `title` has the focus, at most `limit`.
    bool wait_for_focus(const std::string& title, std::chrono::milliseconds limit);
    /// Every window (view) of the tree, floating ones included.
    std::vector<SwayWindow> windows();
    /// The `argv` as the desktop's user, with the client environment and `env` (overriding), from `home()`.
    [[nodiscard]] std::unique_ptr<Process> start_as_user(const std::vector<std::string>& argv,
                                                         const std::map<std::string, std::string>& env = {}) const;

  private:
    std::string base_;
    std::string home_;
    std::string runtime_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> sway_;
    std::unique_ptr<Process> keyboard_;
};

} // namespace sayquill::test
