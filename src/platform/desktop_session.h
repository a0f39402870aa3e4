// SPDX-License-Identifier: MIT
// Which desktop session the program runs in, and which of the session's ways it reaches for typing, the
// clipboard and shortcuts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
/// while the portal holds the shortcuts); asks the compositor what it offers, and where it has no virtual
/// keyboard, the desktop portal. Thread: UI (it reads the portal sessions' state).
[[nodiscard]] std::string session_paths();

/// Where a permission that the desktop granted once is kept between starts: a secret (the RemoteDesktop
/// portal's restore token lets a program skip the person's consent), so the system's credential store, never a
/// plain file. `read` gives none when nothing is kept or the store cannot be used.
struct PermissionStore {
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string&)> write;
};

/// Asks the desktop for the ways of typing that need the person's consent, and returns without waiting for the
/// answer: on a Wayland desktop that offers programs no virtual keyboard (KDE Plasma, GNOME), a RemoteDesktop
/// session of the desktop portal, with the portal's clipboard where the compositor has no data-control. The
/// desktop asks once; later starts hand it the token kept in `store`. Until it is granted, and when it is
/// refused, texts go to the clipboard alone. `log` gets the outcome, a failure as "{kind}: {message}". Nothing
/// anywhere else. Thread: UI, whose event loop carries the answers.
void request_desktop_permissions(PermissionStore store, std::function<void(const std::string&)> log);

/// Makes sure that this program's window titled `title` never takes the focus when it is shown. X11 and Windows
/// honour the window's own flags: true without asking. On sway a rule for the window goes to the compositor
/// over its IPC; false where the compositor offers no such rule or refused it (the window may then take the
/// focus). Thread: any.
bool keep_unfocused(const std::string& title);

} // namespace sayquill::platform
