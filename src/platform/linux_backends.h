// SPDX-License-Identifier: MIT
// The X11 and Wayland back ends of one Linux build; the session decides at run time which one serves.
#pragma once

#include "platform/clipboard.h"
#include "platform/input_hooks.h"
#include "platform/key_injector.h"

#include <cstdint>
#include <memory>
#include <string>

namespace sayquill::platform {

[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_x11();
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_x11(InputSink& sink);
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_wayland();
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

} // namespace sayquill::platform
