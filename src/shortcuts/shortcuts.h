// SPDX-License-Identifier: MIT
// The shortcut value: a mouse button, or a key with modifiers; its label, file form and clash detection.
#pragma once

#include "platform/system_kind.h"

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace sayquill {

/// Modifier names in the one order in which a shortcut keeps them.
inline const QStringList MODIFIER_ORDER = {QStringLiteral("ctrl"), QStringLiteral("alt"), QStringLiteral("shift"),
                                           QStringLiteral("win")};

/// One binding. Immutable; the default value is the unassigned shortcut. Thread: any (values are shared freely).
class Shortcut final {
  public:
    Shortcut() = default;
    /// Keeps only the names of MODIFIER_ORDER that occur in `modifiers`, in that order, each once.
    Shortcut(std::optional<QString> mouse_button, std::optional<QString> key, const QStringList& modifiers = {});

    static Shortcut mouse(const QString& button) { return {button, std::nullopt}; }
    static Shortcut keys(const QString& key, const QStringList& modifiers = {}) {
        return {std::nullopt, key, modifiers};
    }

    [[nodiscard]] const std::optional<QString>& mouse_button() const { return mouse_button_; }
    [[nodiscard]] const std::optional<QString>& key() const { return key_; }
    [[nodiscard]] const QStringList& modifiers() const { return modifiers_; }

    /// True when the mouse button or the key is a non-empty text.
    [[nodiscard]] bool assigned() const;
    /// True when the mouse button is present and equal to `button`; key and modifiers are ignored.
    [[nodiscard]] bool matches_mouse(const QString& button) const;
    /// True when the key equals `key` and the set of modifiers equals `pressed_modifiers` exactly.
    [[nodiscard]] bool matches_key(const QString& key, const std::set<QString>& pressed_modifiers) const;

    /// {"mouse_button": text|null, "key": text|null, "modifiers": [...]} in this order.
    [[nodiscard]] nlohmann::ordered_json to_dict() const;
    /// Reads the object form defensively: anything damaged gives the unassigned value or drops a member.
    static Shortcut from_dict(const nlohmann::json& data);

    friend bool operator==(const Shortcut&, const Shortcut&) = default;

  private:
    std::optional<QString> mouse_button_;
    std::optional<QString> key_;
    QStringList modifiers_;
};

/// Action names with their shortcuts, in a fixed order.
using Bindings = std::vector<std::pair<QString, Shortcut>>;

/// The label of a shortcut for people ("Кнопка мыши 4", "Ctrl+Alt+D", "Не назначено"), with the modifier names of
/// `system` (the logo key is "Win" on Windows, "Super" on Linux).
QString describe(const Shortcut& shortcut, platform::SystemKind system = platform::system_kind());

/// The shortcut in the XDG shortcuts form that desktops take as a preferred trigger ("CTRL+ALT+F9", "LOGO+d",
/// "Escape"): modifiers, then the key's xkb name. Empty for a mouse button, an unassigned shortcut and a key
/// known only by its code ("vk186").
QString xdg_trigger(const Shortcut& shortcut);

/// Pairs of actions bound to the same assigned shortcut, in walk order: (first holder, later action).
std::vector<std::pair<QString, QString>> conflicts(const Bindings& bindings);

} // namespace sayquill
