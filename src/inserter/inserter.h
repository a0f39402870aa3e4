// SPDX-License-Identifier: MIT
// Text delivery: types a finished text into the focused window as Unicode key events, with the clipboard and
// Ctrl+V as the fallback; taps single keys for the controller.
#pragma once

#include "config/log_fn.h"
#include "platform/key_injector.h"
#include "platform/window_integrity.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace sayquill::inserter {

using platform::KeyRecord;

inline constexpr std::uint32_t INPUT_KEYBOARD = 1;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = platform::KEY_FLAG_UP;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = platform::KEY_FLAG_UNICODE;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = platform::KEY_FLAG_SCANCODE;
/// Records per `_send` call while typing (100 UTF-16 code units).
inline constexpr std::size_t BATCH_RECORDS = 200;

/// Keys pressed by scan code (set-1 make codes of the physical keys).
inline const std::map<QString, std::uint16_t> SCAN = {
    {QStringLiteral("v"), 0x2F}, {QStringLiteral("ctrl"), 0x1D}, {QStringLiteral("enter"), 0x1C}, {QStringLiteral("esc"), 0x01}};

/// A scan-code record, key-down or key-up.
[[nodiscard]] KeyRecord _key(std::uint16_t scan, bool is_up);
/// A Unicode record of one UTF-16 code unit, key-down or key-up.
[[nodiscard]] KeyRecord _unicode_key(std::uint16_t unit, bool is_up);
/// The UTF-16 code units of one code point: one unit up to U+FFFF, else the high then the low surrogate.
[[nodiscard]] std::vector<std::uint16_t> _utf16_units(char32_t code_point);
/// Every record of a text: down and up of each code unit, in order.
[[nodiscard]] std::vector<KeyRecord> _text_records(const QString& text);

/// The injector of this system, made on first use. Thread: UI.
[[nodiscard]] platform::KeyInjector& system_injector();

/// One call into the system; on a shortfall logs "SendInput sent {sent}/{count}, error {code}" and returns false.
bool _send(platform::KeyInjector& injector, std::span<const KeyRecord> records, const LogFn& log);
/// Types the text in batches of BATCH_RECORDS; false on an empty text or at the first refused batch (the
/// batches before it stay typed).
bool type_text(platform::KeyInjector& injector, const QString& text, const LogFn& log);
/// Presses and releases a key of SCAN in one call; false when refused or the name is not in SCAN.
bool press(platform::KeyInjector& injector, const QString& name, const LogFn& log);
bool press(const QString& name, const LogFn& log);
/// The foreground window's title, "нет активного окна" without one, "окно без заголовка" for an empty title.
[[nodiscard]] QString foreground_title(platform::KeyInjector& injector);
[[nodiscard]] QString foreground_title();
/// Puts the text on the clipboard and presses Ctrl+V; with `restore_clipboard` puts every format that the
/// clipboard held before back afterwards, unless the clipboard changed meanwhile. Thread: UI (needs a
/// QGuiApplication); processes events while it waits, so that the target can fetch the text from us.
bool paste(platform::KeyInjector& injector, const QString& text, bool restore_clipboard, const LogFn& log);
/// Whether the foreground window would drop typed input; the system's answer unless a test gives another.
using ElevationQuery = std::function<platform::Elevation()>;
/// Shown when the target window runs elevated and the text waits on the clipboard.
[[nodiscard]] QString elevated_notice();

/// Logs the target window, types the text, and falls back to `paste` when typing is refused. True when the text
/// reached the system. An empty text: false, nothing logged or sent. A target above our integrity level gets
/// nothing typed (Windows would drop it unseen): the text goes on the clipboard, `notice` tells the user to
/// paste it, and the result is false.
bool deliver(platform::KeyInjector& injector, const QString& text, const LogFn& log, const LogFn& notice = {},
             const ElevationQuery& elevation = platform::foreground_elevation);
bool deliver(const QString& text, const LogFn& log, const LogFn& notice = {});

} // namespace sayquill::inserter
