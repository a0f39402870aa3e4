// SPDX-License-Identifier: MIT
// The Linux session's choice between the X11 and the Wayland back ends, made at run time from the environment.
#include "platform/desktop_session.h"
#include "platform/linux_backends.h"
#include "platform/wayland/wayland_connection.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace sayquill::platform {
namespace {

std::string_view env(const char* name) {
    const char* value = std::getenv(name); // NOLINT(concurrency-mt-unsafe): nothing here sets the environment
    return value == nullptr ? std::string_view() : std::string_view(value);
}

// The compositor by the traces it leaves in its clients' environment.
std::string compositor_name() {
    if (!env("SWAYSOCK").empty()) {
        return "sway";
    }
    if (!env("HYPRLAND_INSTANCE_SIGNATURE").empty()) {
        return "Hyprland";
    }
    const std::string_view desktop = env("XDG_CURRENT_DESKTOP");
    return desktop.empty() ? std::string("Wayland") : std::string(desktop);
}

// Hooks that see nothing: on Wayland no program sees another's input, so without the portal the desktop runs our
// commands instead.
class CommandShortcuts final : public InputHooks {
  public:
    std::string refresh() override { return {}; }
};

} // namespace

DesktopSession desktop_session() {
    if (!env("WAYLAND_DISPLAY").empty() && env("XDG_SESSION_TYPE") != "x11") {
        return DesktopSession::Wayland;
    }
    return DesktopSession::X11;
}

bool shortcuts_by_command() {
    return desktop_session() == DesktopSession::Wayland && !portal_shortcuts_in_force();
}

std::string session_paths() {
    if (desktop_session() == DesktopSession::X11) {
        return "X11: XTest, буфер обмена X11, XInput2";
    }
    const std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    std::string text = "Wayland (" + compositor_name() + "): ";
    if (!connection) {
        return text + "нет связи с композитором";
    }
    text += connection->keyboards() != nullptr ? "виртуальная клавиатура" : "без ввода текста";
    text += connection->data_control() != nullptr ? ", data-control" : ", без доступа к буферу обмена";
    return text + (portal_shortcuts_in_force() ? ", GlobalShortcuts" : ", команды");
}

bool keep_unfocused(const std::string& title) {
    if (desktop_session() == DesktopSession::X11) {
        return true;
    }
    const std::string_view socket = env("SWAYSOCK");
    if (socket.empty()) {
        return false;
    }
    // Titles are matched as regular expressions: ours is taken literally.
    std::string pattern;
    for (const char c : title) {
        if (std::string_view(R"(\^$.|?*+()[]{}")").find(c) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += c;
    }
    return sway_command(std::string(socket),
                        "no_focus [pid=" + std::to_string(getpid()) + " title=\"^" + pattern + "$\"]");
}

std::unique_ptr<KeyInjector> create_key_injector() {
    if (desktop_session() == DesktopSession::Wayland) {
        // The windows of X11 programs too: XWayland refuses the XKB map changes by which XTest types characters
        // outside the user's layout, and it takes the virtual keyboard's keys as its own.
        return create_key_injector_wayland(std::string(env("SWAYSOCK")));
    }
    return create_key_injector_x11();
}

std::unique_ptr<InputHooks> create_input_hooks(InputSink& sink) {
    // XInput2 would see only the windows of XWayland programs and make shortcuts look as if they worked.
    if (desktop_session() == DesktopSession::Wayland) {
        if (std::unique_ptr<InputHooks> portal = create_input_hooks_portal(sink)) {
            return portal;
        }
        return std::make_unique<CommandShortcuts>();
    }
    return create_input_hooks_x11(sink);
}

std::unique_ptr<SystemClipboard> create_system_clipboard() {
    // Qt's own clipboard serves X11; on Wayland it cannot be set without a focused window.
    if (desktop_session() == DesktopSession::Wayland) {
        return create_clipboard_wayland();
    }
    return nullptr;
}

} // namespace sayquill::platform
