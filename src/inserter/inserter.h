// SPDX-License-Identifier: MIT
// Text delivery: types a finished text into the focused window as Unicode key events, with the clipboard and
// Ctrl+V as the fallback; taps single keys for the controller.
#pragma once

#include "core/log_fn.h"
#include "platform/key_injector.h"
#include "platform/window_integrity.h"

#include <QString>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sayquill::inserter {

/// Key events per `_send` call while typing (100 UTF-16 code units); a character is never split between calls.
inline constexpr std::size_t BATCH_RECORDS = 200;

/// The keys that `press` knows by name: each is pressed by its physical place, whatever the layout.
inline const std::map<QString, platform::NamedKey> KEYS = {{QStringLiteral("v"), platform::NamedKey::V},
                                                           {QStringLiteral("ctrl"), platform::NamedKey::Control},
                                                           {QStringLiteral("enter"), platform::NamedKey::Enter},
                                                           {QStringLiteral("esc"), platform::NamedKey::Escape}};

/// The runs of a text that `type_text` sends one call each: at most BATCH_RECORDS key events, whole characters;
/// every line break (CR LF, CR or LF) as one LF, which the injector types as Shift+Enter.
[[nodiscard]] std::vector<std::u32string> _batches(const QString& text);

/// The injector of this system, made on first use. Thread: UI.
[[nodiscard]] platform::KeyInjector& system_injector();

/// Types the characters in one call into the system; on a shortfall logs "SendInput sent {sent}/{count}, error
/// {code}" (counted in key events) and returns false.
bool _send(platform::KeyInjector& injector, std::u32string_view text, const LogFn& log);
/// Types the text in batches of BATCH_RECORDS; false on an empty text or at the first refused batch (the
/// batches before it stay typed).
bool type_text(platform::KeyInjector& injector, const QString& text, const LogFn& log);
/// Presses and releases a key of KEYS in one call; false when refused or the name is not in KEYS.
bool press(platform::KeyInjector& injector, const QString& name, const LogFn& log);
bool press(const QString& name, const LogFn& log);
/// The foreground window's title, "нет активного окна" without one, "окно без заголовка" for an empty title.
[[nodiscard]] QString foreground_title(platform::KeyInjector& injector);
[[nodiscard]] QString foreground_title();
/// Puts the text on the clipboard and presses Ctrl+V; with `restore_clipboard` puts every format that the
/// clipboard held before back afterwards, unless the clipboard changed meanwhile. Thread: UI (needs a
/// QGuiApplication); processes events while it waits, so that the target can fetch the text from us.
bool paste(platform::KeyInjector& injector, const QString& text, bool restore_clipboard, const LogFn& log);
/// How long `copy_selection` waits for the target to answer the copy chord.
inline constexpr std::chrono::milliseconds COPY_WAIT{600};
/// The focused window's selection: copies it through the clipboard (the copy chord) and gives its text, or none
/// when the window put no text there within `wait` (nothing selected, or the chord refused, which is logged).
/// Every format the clipboard held before is put back before it returns, unless the clipboard changed meanwhile
/// to something other than the copy. Logs the length, never the text. Thread: UI (needs a QGuiApplication);
/// processes events while it waits, except user input.
[[nodiscard]] std::optional<QString> copy_selection(platform::KeyInjector& injector, std::chrono::milliseconds wait,
                                                    const LogFn& log);
[[nodiscard]] std::optional<QString> copy_selection(const LogFn& log);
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
