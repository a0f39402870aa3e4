// SPDX-License-Identifier: MIT
// The X11 and Wayland back ends of one Linux build; the session decides at run time which one serves.
#pragma once

#include "platform/clipboard.h"
#include "platform/input_hooks.h"
#include "platform/key_injector.h"

#include <memory>
#include <string>

namespace sayquill::platform {

[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_x11();
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_x11(InputSink& sink);
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector_wayland();
/// None when the compositor offers no data-control.
[[nodiscard]] std::unique_ptr<SystemClipboard> create_clipboard_wayland();
/// Shortcuts held by the desktop's GlobalShortcuts portal on the session bus; none when no portal offers it.
/// Thread: the UI thread, whose event loop brings the portal's answers and signals.
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks_portal(InputSink& sink);
/// Whether hooks of `create_input_hooks_portal` exist and the desktop has not refused their shortcuts.
[[nodiscard]] bool portal_shortcuts_in_force();
/// Runs one command of sway's IPC at `socket`; false when sway cannot be reached or reports a failure.
bool sway_command(const std::string& socket, const std::string& command);

} // namespace sayquill::platform
