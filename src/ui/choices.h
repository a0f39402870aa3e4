// SPDX-License-Identifier: MIT
// The lists the settings window offers: each one table of the stored code and the text the list shows.
#pragma once

#include <QString>
#include <array>
#include <cstddef>

namespace sayquill {

/// One entry of a choice list: the value kept in the settings file and its label.
struct Choice {
    QString code;
    QString label;
};

/// Recognition models, in the list's order; the label is the download size (and, for Parakeet, what it is).
inline const std::array<Choice, 5> MODEL_CHOICES{{
    {QStringLiteral("base"), QStringLiteral("0.15 ГБ")},
    {QStringLiteral("small"), QStringLiteral("0.5 ГБ")},
    {QStringLiteral("medium"), QStringLiteral("1.5 ГБ")},
    {QStringLiteral("large-v3"), QStringLiteral("2.9 ГБ")},
    {QStringLiteral("parakeet-v3"), QStringLiteral("0.7 ГБ, быстрая, 25 языков")},
}};

/// Where recognition runs.
inline const std::array<Choice, 3> DEVICE_CHOICES{{
    {QStringLiteral("auto"), QStringLiteral("Автоматически")},
    {QStringLiteral("cuda"), QStringLiteral("Видеокарта NVIDIA")},
    {QStringLiteral("cpu"), QStringLiteral("Процессор")},
}};

/// Recognition languages, for the general setting and each mode.
inline const std::array<Choice, 3> LANGUAGE_CHOICES{{
    {QStringLiteral("ru"), QStringLiteral("Русский")},
    {QStringLiteral("en"), QStringLiteral("English")},
    {QStringLiteral("auto"), QStringLiteral("Определять автоматически")},
}};

/// A model list's item text: "small (0.5 ГБ)".
[[nodiscard]] inline QString model_item_text(const Choice& model) {
    return QStringLiteral("%1 (%2)").arg(model.code, model.label);
}

/// Position of the entry whose code is `code`, or `fallback`. Works on any table of entries with a `code`.
template <class Table> [[nodiscard]] int choice_index(const Table& table, const QString& code, int fallback = 0) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].code == code) {
            return static_cast<int>(i);
        }
    }
    return fallback;
}

} // namespace sayquill
