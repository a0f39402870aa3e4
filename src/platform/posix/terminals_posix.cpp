// SPDX-License-Identifier: MIT
// The terminals of Linux desktops, known by name: their copy chord is Control+Shift+C, as Control+C interrupts.
#include "platform/linux_backends.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace sayquill::platform {
namespace {

// The names terminals go by: their WM_CLASS on X11 (instance or class), their app id on Wayland.
constexpr auto TERMINALS = std::to_array<std::string_view>({
    "alacritty",
    "blackbox",
    "com.gexperts.tilix",
    "com.mitchellh.ghostty",
    "cool-retro-term",
    "deepin-terminal",
    "foot",
    "footclient",
    "ghostty",
    "gnome-terminal",
    "gnome-terminal-server",
    "guake",
    "kgx",
    "kitty",
    "konsole",
    "lxterminal",
    "mate-terminal",
    "org.gnome.console",
    "org.gnome.ptyxis",
    "org.gnome.terminal",
    "org.kde.konsole",
    "org.wezfurlong.wezterm",
    "ptyxis",
    "qterminal",
    "rxvt",
    "sakura",
    "st",
    "st-256color",
    "terminator",
    "terminology",
    "tilda",
    "tilix",
    "urxvt",
    "uxterm",
    "wezterm",
    "xfce4-terminal",
    "xterm",
});

} // namespace

bool is_terminal_name(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(TERMINALS.begin(), TERMINALS.end(), lower) != TERMINALS.end();
}

} // namespace sayquill::platform
