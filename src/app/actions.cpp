// SPDX-License-Identifier: MIT
// Action names at the hooks' edge.
#include "app/actions.h"

#include "config/config.h"
#include "shortcuts/hotkeys.h"

#include <array>
#include <utility>

namespace sayquill {

namespace {

const QString MODE_PREFIX = QStringLiteral("mode:");

const std::array<std::pair<ActionKind, QString>, 5> GLOBAL_NAMES = {{
    {ActionKind::Dictate, QStringLiteral("dictate")},
    {ActionKind::Submit, QStringLiteral("submit")},
    {ActionKind::Cancel, QStringLiteral("cancel")},
    {ActionKind::Enabled, QStringLiteral("enabled")},
    {ActionKind::Edit, QStringLiteral("edit")},
}};

} // namespace

QString action_name(const Action& action) {
    const QString prefix = action.is_release ? RELEASE_PREFIX : QString();
    if (action.kind == ActionKind::Mode) {
        return prefix + MODE_PREFIX + QString::number(action.mode);
    }
    for (const auto& [kind, name] : GLOBAL_NAMES) {
        if (kind == action.kind) {
            return prefix + name;
        }
    }
    return {};
}

std::optional<Action> parse_action(const QString& name) {
    if (name.startsWith(RELEASE_PREFIX)) {
        std::optional<Action> pressed = parse_action(name.sliced(RELEASE_PREFIX.size()));
        if (!pressed || pressed->is_release) {
            return std::nullopt;
        }
        pressed->is_release = true;
        return pressed;
    }
    for (const auto& [kind, text] : GLOBAL_NAMES) {
        if (name == text) {
            return Action{kind, 0, false};
        }
    }
    if (!name.startsWith(MODE_PREFIX)) {
        return std::nullopt;
    }
    const QStringView digits = QStringView(name).sliced(MODE_PREFIX.size());
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
    }
    bool ok = false;
    const qulonglong index = digits.toULongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return Action{ActionKind::Mode, static_cast<std::size_t>(index), false};
}

Bindings action_bindings(const Config& config) {
    Bindings table = config.shortcuts;
    for (std::size_t i = 0; i < config.modes.size(); ++i) {
        const Shortcut& shortcut = config.modes[i].shortcut;
        if (shortcut.assigned()) {
            table.emplace_back(action_name(Action{ActionKind::Mode, i, false}), shortcut);
        }
    }
    return table;
}

} // namespace sayquill
