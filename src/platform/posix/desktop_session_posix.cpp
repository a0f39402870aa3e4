// SPDX-License-Identifier: MIT
// The Linux session's choice between the X11 and the Wayland back ends, made at run time from the environment.
#include "platform/desktop_session.h"
#include "platform/linux_backends.h"
#include "platform/paths.h"
#include "platform/wayland/portal_remote_desktop.h"
#include "platform/wayland/wayland_connection.h"

#include <string>
#include <string_view>
#include <unistd.h>

namespace sayquill::platform {
namespace {

// Unset and empty alike.
std::string env(const char* name) {
    return environment(name).value_or(std::string());
}

// The compositor by the traces it leaves in its clients' environment.
std::string compositor_name() {
    if (!env("SWAYSOCK").empty()) {
        return "sway";
    }
    if (!env("HYPRLAND_INSTANCE_SIGNATURE").empty()) {
        return "Hyprland";
    }
    std::string desktop = env("XDG_CURRENT_DESKTOP");
    return desktop.empty() ? std::string("Wayland") : desktop;
}

struct CompositorOffers {
    bool connected = false;
    bool virtual_keyboard = false;
    bool data_control = false;
};

CompositorOffers compositor_offers() {
    const std::unique_ptr<wayland::Connection> connection = wayland::Connection::open();
    if (!connection) {
        return {};
    }
    return {true, connection->keyboards() != nullptr, connection->data_control() != nullptr};
}

// The portal is not asked where the compositor's own keyboard serves: it would show its dialog for nothing.
// `portal_found` tells whether a RemoteDesktop portal answered.
WaylandOffers wayland_offers(const CompositorOffers& compositor, bool& portal_found) {
    WaylandOffers offers{compositor.virtual_keyboard, compositor.data_control};
    if (offers.virtual_keyboard) {
        return offers;
    }
    const portal::RemoteDesktopOffer portal = portal::remote_desktop_offer(QDBusConnection::sessionBus());
    portal_found = portal.remote_desktop > 0;
    const portal::RemoteDesktop* session = portal::remote_desktop();
    const portal::SessionState state = session != nullptr ? session->state() : portal::SessionState::Off;
    offers.remote_desktop = portal.remote_desktop > 0 && portal.keyboard && state != portal::SessionState::Refused &&
                            state != portal::SessionState::Lost;
    offers.portal_clipboard =
        portal.clipboard > 0 && (state != portal::SessionState::Ready || session->clipboard_enabled());
    return offers;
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

WaylandPaths choose_wayland_paths(const WaylandOffers& offers) {
    WaylandPaths paths;
    if (offers.virtual_keyboard) {
        paths.typing = WaylandTyping::VirtualKeyboard;
    } else if (offers.remote_desktop) {
        paths.typing = WaylandTyping::RemoteDesktop;
    }
    if (offers.data_control) {
        paths.clipboard = WaylandClipboard::DataControl;
    } else if (paths.typing == WaylandTyping::RemoteDesktop && offers.portal_clipboard) {
        // The portal's clipboard belongs to the RemoteDesktop session: there is none without it.
        paths.clipboard = WaylandClipboard::Portal;
    }
    return paths;
}

std::string describe_wayland_paths(const std::string& compositor, const WaylandPaths& paths, bool portal_shortcuts) {
    std::string text = "Wayland (" + compositor + "): ";
    switch (paths.typing) {
    case WaylandTyping::VirtualKeyboard:
        text += "виртуальная клавиатура";
        break;
    case WaylandTyping::RemoteDesktop:
        text += "RemoteDesktop";
        break;
    case WaylandTyping::None:
        text += "без ввода текста";
        break;
    }
    switch (paths.clipboard) {
    case WaylandClipboard::DataControl:
        text += ", data-control";
        break;
    case WaylandClipboard::Portal:
        text += ", буфер обмена портала";
        break;
    case WaylandClipboard::None:
        text += ", без доступа к буферу обмена";
        break;
    }
    return text + (portal_shortcuts ? ", GlobalShortcuts" : ", команды");
}

std::string session_paths() {
    if (desktop_session() == DesktopSession::X11) {
        return "X11: XTest, буфер обмена X11, XInput2";
    }
    const CompositorOffers compositor = compositor_offers();
    bool portal = false;
    const WaylandPaths paths = choose_wayland_paths(wayland_offers(compositor, portal));
    if (!compositor.connected && !portal) {
        return "Wayland (" + compositor_name() + "): нет связи с композитором";
    }
    return describe_wayland_paths(compositor_name(), paths, portal_shortcuts_in_force());
}

void request_desktop_permissions(PermissionStore store, std::function<void(const std::string&)> log) {
    if (desktop_session() != DesktopSession::Wayland) {
        return;
    }
    const CompositorOffers compositor = compositor_offers();
    if (compositor.virtual_keyboard) {
        return;
    }
    const portal::RemoteDesktopOffer portal = portal::remote_desktop_offer(QDBusConnection::sessionBus());
    if (portal.remote_desktop == 0 || !portal.keyboard) {
        delete portal::remote_desktop();
        if (log) {
            log(portal.remote_desktop == 0
                    ? "PortalError: no RemoteDesktop portal on the session bus - texts stay on the clipboard"
                    : "PortalError: the RemoteDesktop portal offers no keyboard - texts stay on the clipboard");
        }
        return;
    }
    portal::start_remote_desktop(std::move(store), std::move(log), !compositor.data_control && portal.clipboard > 0);
}

bool keep_unfocused(const std::string& title) {
    if (desktop_session() == DesktopSession::X11) {
        return true;
    }
    const std::string socket = env("SWAYSOCK");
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
    return sway_command(socket, "no_focus [pid=" + std::to_string(getpid()) + " title=\"^" + pattern + "$\"]");
}

std::unique_ptr<KeyInjector> create_key_injector() {
    if (desktop_session() == DesktopSession::Wayland) {
        // The windows of X11 programs too: XWayland refuses the XKB map changes by which XTest types characters
        // outside the user's layout, and it takes the virtual keyboard's keys as its own.
        return compositor_offers().virtual_keyboard ? create_key_injector_wayland(env("SWAYSOCK"))
                                                    : create_key_injector_portal();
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

std::unique_ptr<InputHooks> create_device_button_hooks(InputSink& sink) {
    // On X11 the XInput2 hooks hear the buttons already, and can swallow them.
    if (desktop_session() != DesktopSession::Wayland) {
        return nullptr;
    }
    return create_evdev_buttons(sink, evdev_button_devices());
}

std::unique_ptr<SystemClipboard> create_system_clipboard() {
    // Qt's own clipboard serves X11; on Wayland it cannot be set without a focused window, and would only seem to
    // work: without data-control the portal's clipboard serves, or refuses.
    if (desktop_session() == DesktopSession::Wayland) {
        if (std::unique_ptr<SystemClipboard> own = create_clipboard_wayland()) {
            return own;
        }
        return create_clipboard_portal();
    }
    return nullptr;
}

} // namespace sayquill::platform
