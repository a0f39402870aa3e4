// SPDX-License-Identifier: MIT
// Synthesised keyboard input into the focused window, and the title of the foreground window.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sayquill::platform {

/// One keyboard event in the form of the Windows KEYBDINPUT record; `flags` uses the KEYEVENTF_* bit values.
struct KeyRecord {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan = 0; ///< a scan code, or a UTF-16 code unit when `flags` has the Unicode bit
    std::uint32_t flags = 0;
    friend bool operator==(const KeyRecord&, const KeyRecord&) = default;
};

inline constexpr std::uint32_t KEY_FLAG_UP = 2;
inline constexpr std::uint32_t KEY_FLAG_UNICODE = 4;
inline constexpr std::uint32_t KEY_FLAG_SCANCODE = 8;

/// How many records of one call the system took, and the OS error code when it took fewer.
struct SendResult {
    std::size_t sent = 0;
    unsigned long error = 0;
};

/// Thread: the one thread that uses it (the UI thread).
class KeyInjector {
public:
    KeyInjector() = default;
    KeyInjector(const KeyInjector&) = delete;
    KeyInjector& operator=(const KeyInjector&) = delete;
    virtual ~KeyInjector() = default;

    /// Hands the records to the system in order, in one call where the system allows.
    virtual SendResult send(std::span<const KeyRecord> records) = 0;
    /// Ends a text sent over several `send` calls (X11 restores its temporary key mapping here).
    virtual void finish() = 0;
    /// Control+V such that the target sees the V virtual key whatever the layout.
    virtual SendResult paste_chord() = 0;
    /// Waits until no modifier key is held, at most `limit`; false when one is still held.
    virtual bool wait_modifiers_released(std::chrono::milliseconds limit) = 0;
    /// The foreground window's title in UTF-8 (empty when it has none); none when there is no such window.
    virtual std::optional<std::string> foreground_title() = 0;
};

/// The system's injector. Never fails: where the system has no injection, every `send` is refused.
[[nodiscard]] std::unique_ptr<KeyInjector> create_key_injector();

} // namespace sayquill::platform
