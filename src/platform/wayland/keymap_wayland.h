// SPDX-License-Identifier: MIT
// Keymaps made for one delivery: a key for each keysym the text needs, plus Shift and Control.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace sayquill::platform::wayland {

/// The most keysyms one keymap holds besides the modifiers: its keycodes stay below 256, which programs behind
/// XWayland cannot go beyond.
inline constexpr std::size_t KEYMAP_CAPACITY = 240;

/// A compiled keymap in xkbcommon's text form, and where each of its keys sits.
struct Keymap {
    std::string text;
    /// The evdev code (xkb keycode − 8) of each keysym's key.
    std::map<std::uint32_t, std::uint32_t> keys;
    std::uint32_t shift_key = 0;
    std::uint32_t control_key = 0;
    std::uint32_t shift_mask = 0;
    std::uint32_t control_mask = 0;
};

/// The keysym that types `c`: Return for a line break, Tab, BackSpace and Escape for theirs, else the
/// character's own (Unicode keysyms included).
[[nodiscard]] std::uint32_t keysym_of(char32_t c);

/// A keymap with one single-level key per keysym (at most KEYMAP_CAPACITY), checked by compiling it with
/// xkbcommon; none when xkbcommon refuses it.
[[nodiscard]] std::optional<Keymap> make_keymap(const std::set<std::uint32_t>& keysyms);

} // namespace sayquill::platform::wayland
