// SPDX-License-Identifier: MIT
// The settings file's fields, listed once: key, member, default and reading rule of each.
#pragma once

#include "config/config.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace sayquill::config_fields {

using Json = nlohmann::json;

/// Reading rules. Each gets the member's value in the file (null when the file has no such member) and the
/// field's default, and gives the value to keep: the file's value when it has the right JSON type, else the default.
[[nodiscard]] QString read_text(const Json* value, const QString& fallback);
[[nodiscard]] double read_number(const Json* value, const double& fallback);
[[nodiscard]] bool read_flag(const Json* value, const bool& fallback);
/// The strings of an array (other elements are skipped).
[[nodiscard]] QStringList read_words(const Json* value, const QStringList& fallback);
/// A string; anything else, null included, gives none.
[[nodiscard]] std::optional<QString> read_optional_text(const Json* value, const std::optional<QString>& fallback);
/// An object: each action of the default list takes the file's binding when it has one; order and actions stay.
[[nodiscard]] Bindings read_bindings(const Json* value, const Bindings& fallback);
/// A non-empty array: one mode per element, each read with `Mode::from_dict`.
[[nodiscard]] std::vector<Mode> read_modes(const Json* value, const std::vector<Mode>& fallback);
/// A mode's shortcut: any value, read by `Shortcut::from_dict`; a missing member gives the fallback.
[[nodiscard]] Shortcut read_shortcut(const Json* value, const Shortcut& fallback);
/// An array: the objects whose "from" is a string that is not blank and whose "to" is a string, in their order;
/// other elements are skipped.
[[nodiscard]] std::vector<Replacement> read_replacements(const Json* value, const std::vector<Replacement>& fallback);
/// A whole number within `long long` (negative and out-of-range indices are kept, the reader clamps them).
[[nodiscard]] long long read_index(const Json* value, const long long& fallback);

/// Where the value is kept: in the file, or in the key store (the file then always holds an empty value).
enum class Storage { File, KeyStore };

/// One field: its key in the file, its member of the record (`Config` or `Mode`), its default and its reading rule.
template <class Record, class T> struct Field {
    const char* key;
    T Record::*member;
    T fallback;
    T (*read)(const Json* value, const T& fallback);
    Storage storage = Storage::File;
};

/// Calls `visit(Field<Config, T>)` for every field of the settings, in the order of the file.
template <class Visit> void for_each_field(Visit&& visit) {
    visit(Field<Config, QString>{"model", &Config::model, QStringLiteral("small"), read_text});
    visit(Field<Config, QString>{"device", &Config::device, QStringLiteral("auto"), read_text});
    visit(Field<Config, QString>{"language", &Config::language, QStringLiteral("ru"), read_text});
    visit(Field<Config, QStringList>{"vocabulary", &Config::vocabulary, {}, read_words});
    visit(Field<Config, std::optional<QString>>{"mic_device", &Config::mic_device, std::nullopt, read_optional_text});
    visit(Field<Config, double>{"mic_gain", &Config::mic_gain, 4.0, read_number});
    visit(Field<Config, bool>{"mic_always_on", &Config::mic_always_on, false, read_flag});
    visit(Field<Config, bool>{"duck_playback", &Config::duck_playback, true, read_flag});
    visit(Field<Config, double>{"duck_to", &Config::duck_to, 0.1, read_number});
    visit(Field<Config, bool>{"preroll", &Config::preroll, true, read_flag});
    visit(Field<Config, double>{"preroll_sec", &Config::preroll_sec, 0.4, read_number});
    visit(Field<Config, bool>{"sound_effects", &Config::sound_effects, true, read_flag});
    visit(Field<Config, double>{"min_sec", &Config::min_sec, 0.3, read_number});
    visit(Field<Config, double>{"max_sec", &Config::max_sec, 120.0, read_number});
    visit(Field<Config, bool>{"autostart", &Config::autostart, false, read_flag});
    visit(Field<Config, bool>{"unload_when_idle", &Config::unload_when_idle, true, read_flag});
    visit(Field<Config, double>{"idle_minutes", &Config::idle_minutes, 5.0, read_number});
    visit(Field<Config, Bindings>{"shortcuts", &Config::shortcuts, DEFAULT_SHORTCUTS, read_bindings});
    visit(Field<Config, bool>{"hold_to_talk", &Config::hold_to_talk, true, read_flag});
    visit(Field<Config, bool>{"evdev_mouse_buttons", &Config::evdev_mouse_buttons, false, read_flag});
    visit(Field<Config, std::vector<Mode>>{"modes", &Config::modes, DEFAULT_MODES, read_modes});
    visit(Field<Config, long long>{"active_mode", &Config::active_mode, 0, read_index});
    visit(Field<Config, QString>{"llm_provider", &Config::llm_provider, QStringLiteral("anthropic"), read_text});
    visit(Field<Config, QString>{"llm_api_key", &Config::llm_api_key, QString(), read_text, Storage::KeyStore});
    visit(Field<Config, QString>{"llm_base_url", &Config::llm_base_url, QStringLiteral("http://127.0.0.1:11434/v1"),
                                 read_text});
    visit(Field<Config, QString>{"llm_model", &Config::llm_model, QString(), read_text});
    visit(Field<Config, std::vector<Replacement>>{"replacements", &Config::replacements, {}, read_replacements});
}

/// Calls `visit(Field<Mode, T>)` for every member of one mode, in the order of the file; the defaults are those
/// of a default `Mode`.
template <class Visit> void for_each_mode_field(Visit&& visit) {
    const Mode defaults;
    visit(Field<Mode, QString>{"name", &Mode::name, defaults.name, read_text});
    visit(Field<Mode, QString>{"instruction", &Mode::instruction, defaults.instruction, read_text});
    visit(Field<Mode, QString>{"language", &Mode::language, defaults.language, read_text});
    visit(Field<Mode, QString>{"model", &Mode::model, defaults.model, read_text});
    visit(Field<Mode, Shortcut>{"shortcut", &Mode::shortcut, defaults.shortcut, read_shortcut});
    visit(Field<Mode, QStringList>{"apps", &Mode::apps, defaults.apps, read_words});
}

} // namespace sayquill::config_fields
