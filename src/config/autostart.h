// SPDX-License-Identifier: MIT
// Start with the user's session: the switch of the settings window calls this.
#pragma once

#include <QString>
#include <utility>

namespace sayquill {

/// Result of `set_autostart`: success, and a text for people when it failed.
struct AutostartResult {
    bool ok = false;
    QString message;
    friend bool operator==(const AutostartResult&, const AutostartResult&) = default;
};

/// Writes (enabled) or removes the per-user entry that starts the running executable at log-on.
/// Gives {true, ""} on success, {false, "Не удалось изменить автозапуск: {message}"} on failure; removing a missing
/// entry succeeds. Nothing is logged or retried here. Thread: any.
AutostartResult set_autostart(bool enabled);

} // namespace sayquill
