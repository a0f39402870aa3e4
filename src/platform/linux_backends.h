// SPDX-License-Identifier: MIT
// The X11 and Wayland back ends of one Linux build; the session decides at run time which one serves.
#pragma once

#include "platform/clipboard.h"
#include "platform/input_hooks.h"
#include "platform/key_injector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sayquill::platform {

[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_x11();
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_x11(InputSink& sink);
/// Types through a virtual keyboard. With `sway_socket` (sway's IPC), the copy chord asks sway whether a terminal has
/// the focus.
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_wayland(const std::string& sway_socket);
/// None when the compositor offers no data-control.
[[nodiscard]] std::unique_ptr<SystemClipboard> create_clipboard_wayland();
/// Presses keys through the process's RemoteDesktop session (`portal::remote_desktop`); types nothing itself,
/// and refuses every call while the session is not granted.
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_portal();
/// The clipboard of the process's RemoteDesktop session; refuses every call while the session has none.
/// Thread: UI (the session's).
[[nodiscard]] std::unique_ptr<SystemClipboard> create_clipboard_portal();

/// What a Wayland session offers for typing and the clipboard.
struct WaylandOffers {
    bool virtual_keyboard = false;
    bool data_control = false;
    /// The portal's RemoteDesktop with a keyboard, not refused in this run.
    bool remote_desktop = false;
    /// The portal's clipboard of a RemoteDesktop session.
    bool portal_clipboard = false;
};
enum class WaylandTyping : std::uint8_t { VirtualKeyboard, RemoteDesktop, None };
enum class WaylandClipboard : std::uint8_t { DataControl, Portal, None };
struct WaylandPaths {
    WaylandTyping typing = WaylandTyping::None;
    WaylandClipboard clipboard = WaylandClipboard::None;
    friend bool operator==(const WaylandPaths&, const WaylandPaths&) = default;
};
/// The compositor's own ways first; the portal's only where the compositor has none.
[[nodiscard]] WaylandPaths choose_wayland_paths(const WaylandOffers& offers);
/// "Wayland (GNOME): RemoteDesktop, буфер обмена портала, команды" ("GlobalShortcuts" in place of "команды" with
/// `portal_shortcuts`).
[[nodiscard]] std::string describe_wayland_paths(const std::string& compositor, const WaylandPaths& paths,
                                                 bool portal_shortcuts);

/// Shortcuts held by the desktop's GlobalShortcuts portal on the session bus; none when no portal offers it.
/// Thread: the UI thread, whose event loop brings the portal's answers and signals.
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_portal(InputSink& sink);
/// Whether hooks of `create_input_hooks_portal` exist and the desktop has not refused their shortcuts.
[[nodiscard]] bool portal_shortcuts_in_force();
/// Runs one command of sway's IPC at `socket`; false when sway cannot be reached or reports a failure.
bool sway_command(const std::string& socket, const std::string& command);

/// The window that has the focus, as the compositor describes it.
struct FocusedWindow {
    /// A window of an X11 program through XWayland.
    bool xwayland = false;
    /// The program's names: the app id of a Wayland window; the class and instance of an X11 one.
    std::vector<std::string> names;
    std::string title;
};
/// sway's focused window (its `get_tree`); none when sway cannot be reached or nothing has the focus. An empty
/// workspace with the focus gives a window without names.
[[nodiscard]] std::optional<FocusedWindow> sway_focused_window(const std::string& socket);

/// The evdev devices in `folder` (/dev/input) with a middle or side mouse button, and those this user may not
/// open (which `create_evdev_buttons` names in its error).
[[nodiscard]] std::vector<std::string> evdev_button_devices(const std::string& folder = "/dev/input");
/// Hears the middle and side buttons of the `devices` (paths of evdev devices or of streams of `input_event`
/// records) on a thread of its own and hands them to `sink`, whose verdict cannot hold: the devices are read,
/// never grabbed, so the buttons' usual actions happen too. A device that goes away is left out. Throws
/// HookError when there is no device or none of them can be opened (the user is not in the "input" group).
[[nodiscard]] std::unique_ptr<InputHooks> create_evdev_buttons(InputSink& sink,
                                                               const std::vector<std::string>& devices);

/// Whether `name` (a WM_CLASS name or an app id, compared without case) is a terminal's, whose Control+C interrupts
/// the program running in it; their copy is Control+Shift+C.
[[nodiscard]] bool is_terminal_name(const std::string& name);

} // namespace sayquill::platform
