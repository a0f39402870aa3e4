// SPDX-License-Identifier: MIT
// The settings record, its defaults, the file format with its defensive reading, and the atomic save.
#pragma once

#include "core/log_fn.h"
#include "shortcuts/shortcuts.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sayquill {

class KeyStore;

/// Name of the settings folder.
inline const QString APP_NAME = QStringLiteral("Sayquill");

/// A failed save: the message names the file and the cause.
class ConfigError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The settings folder: APPDATA when set and not empty, else the platform's per-user base; then "Sayquill".
/// Nothing is created. Thread: any.
QString config_dir();
/// The settings file `config.json` in the settings folder. Thread: any.
QString config_path();

/// One dictation mode. A plain value.
struct Mode {
    QString name = QStringLiteral("Как есть");
    QString instruction;
    QString language = QStringLiteral("ru");
    QString model;
    Shortcut shortcut;
    /// The programs whose windows the dictation shortcut dictates into in this mode (a Windows executable's file
    /// name, an X11 WM_CLASS class or instance name).
    QStringList apps;

    /// True when the instruction is not blank.
    [[nodiscard]] bool polishes() const;
    /// Whether `apps` lists one of `program_names` (a window's program, see `platform::foreground_program`),
    /// compared without case; blank entries list nothing.
    [[nodiscard]] bool serves(const QStringList& program_names) const;
    /// {"name", "instruction", "language", "model", "shortcut", "apps"} in this order.
    [[nodiscard]] nlohmann::ordered_json to_dict() const;
    /// Reads any JSON value; never fails. A non-object gives the default mode.
    static Mode from_dict(const nlohmann::json& data);

    friend bool operator==(const Mode&, const Mode&) = default;
};

/// One pair of the replacements: a word or phrase as recognition writes it (`from`, matched as whole words
/// without case) and what is typed instead (`to`, exactly as written). A plain value.
struct Replacement {
    QString from;
    QString to;

    friend bool operator==(const Replacement&, const Replacement&) = default;
};

/// The global bindings in their fixed order (an edit of the selection has no default); every record holds its own
/// copy.
inline const Bindings DEFAULT_SHORTCUTS = {
    {QStringLiteral("dictate"), Shortcut::mouse(QStringLiteral("x2"))},
    {QStringLiteral("submit"), Shortcut::mouse(QStringLiteral("x1"))},
    {QStringLiteral("cancel"), Shortcut::keys(QStringLiteral("esc"))},
    {QStringLiteral("enabled"), Shortcut::keys(QStringLiteral("d"), {QStringLiteral("ctrl"), QStringLiteral("alt")})},
    {QStringLiteral("edit"), Shortcut()},
};

/// The two default modes; every record holds its own copies.
inline const std::vector<Mode> DEFAULT_MODES = {
    Mode{},
    Mode{QStringLiteral("Причесать"),
         QStringLiteral("Приведи расшифровку речи в порядок: исправь грамматику, орфографию и пунктуацию, убери "
                        "слова-паразиты и оговорки, разбей длинный текст на абзацы. Сохрани смысл и интонацию "
                        "говорящего. Верни только готовый текст, без пояснений."),
         QStringLiteral("ru"), QString(), Shortcut(), QStringList()},
};

/// What a transcription reads of the settings, copied whole while no change is under way.
struct ConfigSnapshot {
    Mode mode;
    QString language;
    double mic_gain = 4.0;
    QStringList vocabulary;
    QString llm_provider;
    QString llm_api_key;
    QString llm_base_url;
    QString llm_model;

    std::vector<Replacement> replacements;

    /// Whether a mode with an instruction is polished: a key is set, or the provider is the user's own server.
    [[nodiscard]] bool polish_available() const;
};

/// The settings record. Thread: GUI owns it; other threads only take a `snapshot()`.
/// Changes made while a transcription may start go through `change()`, which holds the record's lock.
struct Config {
    // The file's fields; their defaults, keys and reading rules are listed once in config/config_fields.h.
    QString model;
    QString device;
    QString language;
    QStringList vocabulary;
    std::optional<QString> mic_device;
    double mic_gain;
    bool mic_always_on;
    bool duck_playback;
    double duck_to;
    bool preroll;
    double preroll_sec;
    bool sound_effects;
    double min_sec;
    double max_sec;
    bool autostart;
    bool unload_when_idle;
    double idle_minutes;
    Bindings shortcuts;
    /// A dictation shortcut held while speaking stops the recording on its release.
    bool hold_to_talk;
    /// On Wayland, the mouse's middle and side buttons read from its devices (/dev/input, the "input" group).
    bool evdev_mouse_buttons;
    std::vector<Mode> modes;
    long long active_mode;
    QString llm_provider;
    QString llm_api_key;
    /// The user's own server (`llm_provider` "local"): its API base, and the model asked for (empty: the first
    /// the server lists).
    QString llm_base_url;
    QString llm_model;
    std::vector<Replacement> replacements;
    /// Where the record was read from and is saved to; never written into the file.
    std::optional<QString> path;

    /// Every field at its default.
    Config();

    /// Reads the settings file (default `config_path()`); never fails and never writes the settings file. An
    /// unreadable or unparsable file is moved to `config.broken.json`. The API key comes from the file when it
    /// holds one, else from `store`.
    static Config load(const std::optional<QString>& path = std::nullopt);
    static Config load(const std::optional<QString>& path, KeyStore& store);

    /// Parses the file's bytes into this record's fields (path untouched): every field that the file lacks or holds
    /// with the wrong JSON type takes its default. Returns false, changing nothing, when the bytes are not UTF-8
    /// JSON (the caller moves such a file aside). Never throws. The key is taken only from the bytes.
    bool read_bytes(std::string_view bytes);

    /// The file's exact text: ordered members, 2-space indent, unescaped UTF-8, the platform's line breaks, no
    /// break after the last brace; "llm_api_key" always "".
    [[nodiscard]] std::string to_bytes() const;

    /// Writes `config.tmp`, flushes it and moves it over the file in one step; brings the key store in line.
    /// Throws ConfigError; a failed save changes nothing in memory and leaves the old file whole.
    void save() const;
    void save(KeyStore& store) const;

    /// The mode at `active_mode`, or the first one when the index is out of range; fills an empty list with
    /// the default modes first (without saving).
    Mode& current_mode();
    /// True when the API key is not blank, or the provider is the user's own server, which needs none.
    [[nodiscard]] bool polish_available() const;
    /// `idle_minutes` as the idle timer's interval: whole milliseconds toward zero, held within what a timer takes
    /// (0 to INT_MAX ms, about 24.8 days) for any stored number, negative and huge ones included.
    [[nodiscard]] std::chrono::milliseconds idle_timeout() const;

    /// Applies `edit` to the record while holding its lock, so a snapshot sees every value before or after.
    template <class Edit> void change(Edit&& edit) {
        std::scoped_lock hold(lock_.m);
        std::forward<Edit>(edit)(*this);
    }
    /// A consistent copy of what a transcription needs. Thread: any.
    [[nodiscard]] ConfigSnapshot snapshot() const;

  private:
    // Not part of the value: a copy gets a lock of its own.
    struct Lock {
        std::mutex m;
        Lock() = default;
        Lock(const Lock& /*unused*/) {}
        Lock& operator=(const Lock& /*unused*/) { return *this; }
    };
    mutable Lock lock_;
};

} // namespace sayquill
