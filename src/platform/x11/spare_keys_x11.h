// SPDX-License-Identifier: MIT
// Which spare keys hold which characters while the X11 injector types a text: decisions only, no display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace sayquill::platform::x11 {

/// Where a character is typed: a keycode and its level (0 plain, 1 with Shift).
struct KeyPlace {
    std::uint8_t keycode = 0;
    int level = 0;
    friend bool operator==(const KeyPlace&, const KeyPlace&) = default;
};

/// The spare keys (keycodes without symbols) that characters no key of the layout gives are mapped to: each has
/// a plain and a shifted slot, the plain slots of all keys coming first, so a key never has a shifted character
/// without a plain one. A target may still be handling keys typed since the last wait when it reads a new keymap,
/// so the slots of those characters are left alone until `settled()`. Decides only: the injector writes the keymap
/// and waits for the target. Thread: the injector's.
class SpareKeysX11 final {
  public:
    /// What a key holds: its plain and its shifted character (0: nothing).
    using Held = std::pair<char32_t, char32_t>;

    /// A run of a text whose characters all have a key once `wanted` is assigned.
    struct Run {
        std::size_t end = 0;
        std::set<char32_t> wanted; ///< the characters of the run that need a spare key
    };

    /// Starts a text on these spare keys, in keycode order; `kept` is what earlier texts left on some of them
    /// and is still in the keymap. Nothing is in flight.
    void start(std::vector<std::uint8_t> keys, const std::map<std::uint8_t, Held>& kept);

    /// The longest run of `text` from `begin` that fits into the spare keys without taking the slot of a character
    /// typed since the last wait; characters for which `is_direct` holds need no spare key. A run that ends at
    /// `begin` means that characters in flight hold every slot it could use: wait for the target, call `settled()`,
    /// ask again.
    [[nodiscard]] Run fit(std::u32string_view text, std::size_t begin,
                          const std::function<bool(char32_t)>& is_direct) const;

    /// Puts every character of `wanted` that has no key onto one: an empty slot first, else one whose character is
    /// neither wanted nor in flight. Returns the keys whose symbols change, with what each holds now.
    std::map<std::uint8_t, Held> assign(const std::set<char32_t>& wanted);

    /// The key of a character assigned earlier; none when it has none.
    [[nodiscard]] std::optional<KeyPlace> place_of(char32_t c) const;
    /// A character was pressed: its slot stays until `settled()`.
    void typed(char32_t c);
    /// The target has handled every key typed so far.
    void settled();
    /// True when there is no spare key at all.
    [[nodiscard]] bool empty() const { return keys_.empty(); }

  private:
    std::vector<std::uint8_t> keys_;
    std::vector<char32_t> slots_; // plain level of every key, then the shifted level
    std::map<char32_t, KeyPlace> mapped_;
    std::set<char32_t> in_flight_; // typed since the last wait for the target
};

} // namespace sayquill::platform::x11
