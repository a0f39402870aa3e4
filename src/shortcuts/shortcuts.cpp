// SPDX-License-Identifier: MIT
// The shortcut value: normalisation, matching, labels, file form and clashes.
#include "shortcuts/shortcuts.h"

#include <map>
#include <tuple>

namespace sayquill {
namespace {

const std::map<QString, QString>& mouse_labels() {
    static const std::map<QString, QString> labels = {
        {QStringLiteral("x1"), QStringLiteral("Кнопка мыши 5")},
        {QStringLiteral("x2"), QStringLiteral("Кнопка мыши 4")},
        {QStringLiteral("middle"), QStringLiteral("Средняя кнопка")},
    };
    return labels;
}

const std::map<QString, QString>& modifier_labels() {
    static const std::map<QString, QString> labels = {
        {QStringLiteral("ctrl"), QStringLiteral("Ctrl")},
        {QStringLiteral("alt"), QStringLiteral("Alt")},
        {QStringLiteral("shift"), QStringLiteral("Shift")},
        {QStringLiteral("win"), QStringLiteral("Win")},
    };
    return labels;
}

const std::map<QString, QString>& key_labels() {
    static const std::map<QString, QString> labels = {
        {QStringLiteral("esc"), QStringLiteral("Esc")},
        {QStringLiteral("enter"), QStringLiteral("Enter")},
        {QStringLiteral("space"), QStringLiteral("Пробел")},
        {QStringLiteral("tab"), QStringLiteral("Tab")},
        {QStringLiteral("backspace"), QStringLiteral("Backspace")},
    };
    return labels;
}

bool non_empty(const std::optional<QString>& s) {
    return s.has_value() && !s->isEmpty();
}

std::optional<QString> text_member(const nlohmann::json& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(it->get_ref<const std::string&>());
}

nlohmann::ordered_json optional_text(const std::optional<QString>& s) {
    return s ? nlohmann::ordered_json(s->toStdString()) : nlohmann::ordered_json(nullptr);
}

} // namespace

Shortcut::Shortcut(std::optional<QString> mouse_button, std::optional<QString> key, const QStringList& modifiers)
    : mouse_button_(std::move(mouse_button)), key_(std::move(key)) {
    for (const QString& m : MODIFIER_ORDER) {
        if (modifiers.contains(m)) {
            modifiers_.append(m);
        }
    }
}

bool Shortcut::assigned() const {
    return non_empty(mouse_button_) || non_empty(key_);
}

bool Shortcut::matches_mouse(const QString& button) const {
    return mouse_button_ && *mouse_button_ == button;
}

bool Shortcut::matches_key(const QString& key, const std::set<QString>& pressed_modifiers) const {
    if (!key_ || *key_ != key) {
        return false;
    }
    const std::set<QString> own(modifiers_.begin(), modifiers_.end());
    return own == pressed_modifiers;
}

nlohmann::ordered_json Shortcut::to_dict() const {
    nlohmann::ordered_json mods = nlohmann::ordered_json::array();
    for (const QString& m : modifiers_) {
        mods.push_back(m.toStdString());
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["mouse_button"] = optional_text(mouse_button_);
    out["key"] = optional_text(key_);
    out["modifiers"] = std::move(mods);
    return out;
}

Shortcut Shortcut::from_dict(const nlohmann::json& data) {
    if (!data.is_object()) {
        return {};
    }
    QStringList mods;
    if (const auto it = data.find("modifiers"); it != data.end() && it->is_array()) {
        for (const auto& m : *it) {
            if (m.is_string()) {
                mods.append(QString::fromStdString(m.get_ref<const std::string&>()));
            }
        }
    }
    return {text_member(data, "mouse_button"), text_member(data, "key"), mods};
}

QString describe(const Shortcut& shortcut, platform::SystemKind system) {
    if (non_empty(shortcut.mouse_button())) {
        const QString& name = *shortcut.mouse_button();
        const auto it = mouse_labels().find(name);
        return it != mouse_labels().end() ? it->second : QStringLiteral("Кнопка мыши «%1»").arg(name);
    }
    if (non_empty(shortcut.key())) {
        QStringList parts;
        for (const QString& m : shortcut.modifiers()) {
            // Linux desktops name the logo key Super.
            parts.append(m == QStringLiteral("win") && system == platform::SystemKind::Linux ? QStringLiteral("Super")
                                                                                             : modifier_labels().at(m));
        }
        const QString& key = *shortcut.key();
        const auto it = key_labels().find(key);
        parts.append(it != key_labels().end() ? it->second : key.toUpper());
        return parts.join(QLatin1Char('+'));
    }
    return QStringLiteral("Не назначено");
}

QString xdg_trigger(const Shortcut& shortcut) {
    if (!non_empty(shortcut.key()) || non_empty(shortcut.mouse_button())) {
        return {};
    }
    static const std::map<QString, QString> named = {{QStringLiteral("esc"), QStringLiteral("Escape")},
                                                     {QStringLiteral("enter"), QStringLiteral("Return")},
                                                     {QStringLiteral("space"), QStringLiteral("space")},
                                                     {QStringLiteral("tab"), QStringLiteral("Tab")},
                                                     {QStringLiteral("backspace"), QStringLiteral("BackSpace")}};
    const QString& key = *shortcut.key();
    QString name;
    if (const auto it = named.find(key); it != named.end()) {
        name = it->second;
    } else if (key.size() == 1 && key.at(0).isLetterOrNumber()) {
        name = key;
    } else if (key.startsWith(QLatin1Char('f')) && key.size() <= 3 && key.sliced(1).toInt() > 0) {
        name = key.toUpper();
    } else {
        return {};
    }
    static const std::map<QString, QString> modifiers = {{QStringLiteral("ctrl"), QStringLiteral("CTRL")},
                                                         {QStringLiteral("alt"), QStringLiteral("ALT")},
                                                         {QStringLiteral("shift"), QStringLiteral("SHIFT")},
                                                         {QStringLiteral("win"), QStringLiteral("LOGO")}};
    QStringList parts;
    for (const QString& m : shortcut.modifiers()) {
        parts.append(modifiers.at(m));
    }
    parts.append(name);
    return parts.join(QLatin1Char('+'));
}

std::vector<std::pair<QString, QString>> conflicts(const Bindings& bindings) {
    using Signature = std::tuple<std::optional<QString>, std::optional<QString>, QStringList>;
    std::vector<std::pair<Signature, QString>> first_holders;
    std::vector<std::pair<QString, QString>> pairs;
    for (const auto& [action, shortcut] : bindings) {
        if (!shortcut.assigned()) {
            continue;
        }
        Signature sig{shortcut.mouse_button(), shortcut.key(), shortcut.modifiers()};
        bool seen = false;
        for (const auto& [known, holder] : first_holders) {
            if (known == sig) {
                pairs.emplace_back(holder, action);
                seen = true;
                break;
            }
        }
        if (!seen) {
            first_holders.emplace_back(std::move(sig), action);
        }
    }
    return pairs;
}

} // namespace sayquill
