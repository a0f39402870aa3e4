// SPDX-License-Identifier: MIT
// Synthesised keyboard input into the focused window, and the title of the foreground window.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sayquill::platform {

/// A key pressed by its physical place, whatever the keyboard layout.
enum class NamedKey { Enter, Escape, Control, V };

/// How many key events of one call the system took, and the OS error code when it took fewer. Events are counted
/// as the Windows input records of the call: a key-down and a key-up per UTF-16 code unit of a text, four per
/// line break (see `key_events_of`), two per key press, four per paste chord.
struct SendResult {
    std::size_t sent = 0;
    unsigned long error = 0;
};

/// The key events of typing `text`: two per UTF-16 code unit, so four for a character beyond U+FFFF, and four
/// for a line break (Shift down, Enter down and up, Shift up).
[[nodiscard]] constexpr std::size_t key_events_of(std::u32string_view text) {
    std::size_t events = 0;
    for (const char32_t c : text) {
        events += c > 0xFFFF || c == U'\n' ? 4 : 2;
    }
    return events;
}

/// Types characters and presses named keys; each back end turns them into its system's records.
/// Thread: the one thread that uses it (the UI thread).
class KeyInjector {
  public:
    KeyInjector() = default;
    KeyInjector(const KeyInjector&) = delete;
    KeyInjector& operator=(const KeyInjector&) = delete;
    virtual ~KeyInjector() = default;

    /// Types the characters in order, independent of the keyboard layout, in one system call where the system
    /// allows. A line break (U+000A) is Shift+Enter: editors start a new line, and chat programs, which send the
    /// message on Enter alone, start a new line too. Other control characters are typed as characters.
    virtual SendResult type(std::u32string_view text) = 0;
    /// Presses and releases the key in one call.
    virtual SendResult press(NamedKey key) = 0;
    /// Ends a text typed over several `type` calls (X11 releases its Shift here).
    virtual void finish() = 0;
    /// Control+V such that the target sees the V virtual key whatever the layout.
    virtual SendResult paste_chord() = 0;
    /// The focused window's copy of its selection: Control+C by the C virtual key, or in a terminal, where
    /// Control+C interrupts the running program, the terminal's own copy (X11: Control+Shift+C; Windows
    /// consoles: Control+Insert). The chord was refused when `error` is not 0.
    virtual SendResult copy_chord() = 0;
    /// Waits until no modifier key is held, at most `limit`; false when one is still held.
    virtual bool wait_modifiers_released(std::chrono::milliseconds limit) = 0;
    /// The foreground window's title in UTF-8 (empty when it has none); none when there is no such window.
    virtual std::optional<std::string> foreground_title() = 0;
};

/// The system's injector. Never fails: where the system has no injection, every call is refused.
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector();

} // namespace sayquill::platform
