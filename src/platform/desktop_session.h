// SPDX-License-Identifier: MIT
// Which desktop session the program runs in, and which of the session's ways it reaches for typing, the
// clipboard and shortcuts.
#pragma once

#include <cstdint>
#include <string>

namespace sayquill::platform {

enum class DesktopSession : std::uint8_t { Windows, X11, Wayland };

/// Windows on Windows; on Linux Wayland when `WAYLAND_DISPLAY` is set and `XDG_SESSION_TYPE` is not "x11", else
/// X11. Read from the environment at each call. Thread: any.
[[nodiscard]] DesktopSession desktop_session();

/// Whether global shortcuts reach the program only as commands the desktop runs (`sayquill --action NAME`),
/// because no hook of ours sees the desktop's input: on Wayland, unless the desktop's GlobalShortcuts portal
/// holds our shortcuts (hooks made, not refused). Thread: any.
[[nodiscard]] bool shortcuts_by_command();

/// The chosen ways in the user's words, for the status line and the log, e.g.
/// "Wayland (sway): виртуальная клавиатура, data-control, команды" ("GlobalShortcuts" in place of "команды"
/// while the portal holds the shortcuts); asks the compositor what it offers.
/// Thread: any.
[[nodiscard]] std::string session_paths();

/// Makes sure that this program's window titled `title` never takes the focus when it is shown. X11 and Windows
/// honour the window's own flags: true without asking. On sway a rule for the window goes to the compositor
/// over its IPC; false where the compositor offers no such rule or refused it (the window may then take the
/// focus). Thread: any.
bool keep_unfocused(const std::string& title);

} // namespace sayquill::platform
