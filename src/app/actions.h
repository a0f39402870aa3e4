// SPDX-License-Identifier: MIT
// What a press asks the dictation controller to do, and the names the hooks carry for it.
#pragma once

#include "shortcuts/shortcuts.h"

#include <QString>
#include <cstddef>
#include <optional>

namespace sayquill {

struct Config;

/// The global actions, dictation in one mode started by that mode's own shortcut, and the edit of the selection
/// by voice (a recording whose words say how to rewrite the selected text).
enum class ActionKind { Dictate, Submit, Cancel, Enabled, Mode, Edit };

/// One request of a shortcut or of the tray menu. `mode` is an index into the settings' modes, used by
/// `ActionKind::Mode` only. `is_release`: the shortcut that gave this action was let go.
struct Action {
    ActionKind kind = ActionKind::Dictate;
    std::size_t mode = 0;
    bool is_release = false;
    friend bool operator==(const Action&, const Action&) = default;
};

/// The hooks' name of an action: "dictate", "submit", "cancel", "enabled", "edit", or "mode:{index}"; a release has the
/// hooks' release prefix before it ("release:dictate").
[[nodiscard]] QString action_name(const Action& action);
/// The action of a hooks' name; none for any other text (a mode index must be decimal digits only).
[[nodiscard]] std::optional<Action> parse_action(const QString& name);
/// The hooks' table: the global actions of `config.shortcuts`, then each mode's assigned shortcut as
/// "mode:{index}", in mode order (the hooks take the first match, so a global action wins a clash).
[[nodiscard]] Bindings action_bindings(const Config& config);

} // namespace sayquill
