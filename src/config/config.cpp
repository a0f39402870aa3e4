// SPDX-License-Identifier: MIT
// Defensive reading and atomic writing of config.json.
#include "config/config.h"

#include "config/fs_path.h"
#include "config/keystore.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <limits>
#include <system_error>

namespace sayquill {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

bool is_blank(const QString& s) { return s.trimmed().isEmpty(); }

const Json* member(const Json& obj, const char* name) {
    const auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// The three reading rules: a value of the right JSON type, else the fallback.
void read_text(const Json& obj, const char* name, QString& field) {
    if (const Json* v = member(obj, name); v && v->is_string()) {
        field = QString::fromStdString(v->get_ref<const std::string&>());
    }
}

void read_number(const Json& obj, const char* name, double& field) {
    // The parser refuses literals beyond a double's range (1e999), so every number here is finite.
    if (const Json* v = member(obj, name); v && v->is_number()) {
        field = v->get<double>();
    }
}

void read_flag(const Json& obj, const char* name, bool& field) {
    if (const Json* v = member(obj, name); v && v->is_boolean()) {
        field = v->get<bool>();
    }
}

long long read_index(const Json& obj, const char* name) {
    const Json* v = member(obj, name);
    if (v == nullptr) {
        return 0;
    }
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u) : 0;
    }
    if (v->is_number_integer()) {
        return v->get<std::int64_t>();
    }
    return 0;
}

std::string_view strip_bom(std::string_view bytes) {
    constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
    if (bytes.substr(0, utf8_bom.size()) == utf8_bom) {
        bytes.remove_prefix(utf8_bom.size());
    }
    return bytes;
}

} // namespace

QString config_dir() { return from_fs(platform::settings_base_dir() / to_fs(APP_NAME)); }

QString config_path() { return QDir(config_dir()).filePath(QStringLiteral("config.json")); }

bool Mode::polishes() const { return !is_blank(instruction); }

OrderedJson Mode::to_dict() const {
    OrderedJson out = OrderedJson::object();
    out["name"] = name.toStdString();
    out["instruction"] = instruction.toStdString();
    out["language"] = language.toStdString();
    out["model"] = model.toStdString();
    out["shortcut"] = shortcut.to_dict();
    return out;
}

Mode Mode::from_dict(const Json& data) {
    Mode m;
    if (!data.is_object()) {
        return m;
    }
    read_text(data, "name", m.name);
    read_text(data, "instruction", m.instruction);
    read_text(data, "language", m.language);
    read_text(data, "model", m.model);
    const Json* sc = member(data, "shortcut");
    m.shortcut = sc ? Shortcut::from_dict(*sc) : Shortcut();
    return m;
}

bool Config::read_bytes(std::string_view bytes) {
    Json doc;
    try {
        // The reading copy is an ordinary (sorted) object: member order does not matter here, and an ordered
        // object's linear lookups would make a file with a million members take hours.
        doc = Json::parse(strip_bom(bytes));
    } catch (const std::exception&) {
        return false;
    }
    if (!doc.is_object()) {
        return true;
    }
    read_text(doc, "model", model);
    read_text(doc, "device", device);
    read_text(doc, "language", language);
    if (const Json* v = member(doc, "vocabulary"); v && v->is_array()) {
        vocabulary.clear();
        for (const auto& w : *v) {
            if (w.is_string()) {
                vocabulary.append(QString::fromStdString(w.get_ref<const std::string&>()));
            }
        }
    }
    if (const Json* v = member(doc, "mic_device"); v && v->is_string()) {
        mic_device = QString::fromStdString(v->get_ref<const std::string&>());
    } else {
        mic_device.reset();
    }
    read_number(doc, "mic_gain", mic_gain);
    read_flag(doc, "mic_always_on", mic_always_on);
    read_flag(doc, "duck_playback", duck_playback);
    read_number(doc, "duck_to", duck_to);
    read_flag(doc, "preroll", preroll);
    read_number(doc, "preroll_sec", preroll_sec);
    read_flag(doc, "sound_effects", sound_effects);
    read_number(doc, "min_sec", min_sec);
    read_number(doc, "max_sec", max_sec);
    read_flag(doc, "autostart", autostart);
    read_flag(doc, "unload_when_idle", unload_when_idle);
    read_number(doc, "idle_minutes", idle_minutes);
    if (const Json* v = member(doc, "shortcuts"); v && v->is_object()) {
        for (auto& [action, shortcut] : shortcuts) {
            const std::string name = action.toStdString();
            if (const Json* s = member(*v, name.c_str())) {
                shortcut = Shortcut::from_dict(*s);
            }
        }
    }
    if (const Json* v = member(doc, "modes"); v && v->is_array() && !v->empty()) {
        modes.clear();
        for (const auto& m : *v) {
            modes.push_back(Mode::from_dict(m));
        }
    }
    active_mode = read_index(doc, "active_mode");
    read_text(doc, "llm_provider", llm_provider);
    read_text(doc, "llm_api_key", llm_api_key);
    return true;
}

Config Config::load(const std::optional<QString>& path) { return load(path, key_store()); }

Config Config::load(const std::optional<QString>& path, KeyStore& store) {
    Config cfg;
    const QString file = path.value_or(config_path());
    cfg.path = file;
    if (QFileInfo::exists(file)) {
        QFile f(file);
        bool ok = f.open(QIODevice::ReadOnly);
        if (ok) {
            const QByteArray bytes = f.readAll();
            ok = f.error() == QFileDevice::NoError && cfg.read_bytes(std::string_view(bytes.constData(),
                                                                                     static_cast<std::size_t>(bytes.size())));
            f.close();
        }
        if (!ok) {
            cfg = Config();
            cfg.path = file;
            const QString broken = QFileInfo(file).dir().filePath(QStringLiteral("config.broken.json"));
            std::error_code ec; // a failed move leaves the file for the next save to replace
            std::filesystem::rename(to_fs(file), to_fs(broken), ec);
        }
    }
    if (cfg.llm_api_key.isEmpty()) {
        cfg.llm_api_key = store.read().value_or(QString());
    }
    return cfg;
}

std::string Config::to_bytes() const {
    OrderedJson out = OrderedJson::object();
    out["model"] = model.toStdString();
    out["device"] = device.toStdString();
    out["language"] = language.toStdString();
    OrderedJson words = OrderedJson::array();
    for (const QString& w : vocabulary) {
        words.push_back(w.toStdString());
    }
    out["vocabulary"] = std::move(words);
    out["mic_device"] = mic_device ? OrderedJson(mic_device->toStdString()) : OrderedJson(nullptr);
    out["mic_gain"] = mic_gain;
    out["mic_always_on"] = mic_always_on;
    out["duck_playback"] = duck_playback;
    out["duck_to"] = duck_to;
    out["preroll"] = preroll;
    out["preroll_sec"] = preroll_sec;
    out["sound_effects"] = sound_effects;
    out["min_sec"] = min_sec;
    out["max_sec"] = max_sec;
    out["autostart"] = autostart;
    out["unload_when_idle"] = unload_when_idle;
    out["idle_minutes"] = idle_minutes;
    OrderedJson binds = OrderedJson::object();
    for (const auto& [action, shortcut] : shortcuts) {
        binds[action.toStdString()] = shortcut.to_dict();
    }
    out["shortcuts"] = std::move(binds);
    OrderedJson list = OrderedJson::array();
    for (const Mode& m : modes) {
        list.push_back(m.to_dict());
    }
    out["modes"] = std::move(list);
    out["active_mode"] = active_mode;
    out["llm_provider"] = llm_provider.toStdString();
    out["llm_api_key"] = "";

    const std::string text = out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
    const std::string_view eol = platform::text_line_break();
    if (eol == "\n") {
        return text;
    }
    std::string converted;
    converted.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            converted += eol;
        } else {
            converted += c;
        }
    }
    return converted;
}

void Config::save() const { save(key_store()); }

void Config::save(KeyStore& store) const {
    const std::filesystem::path target = to_fs(path.value_or(config_path()));
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    const std::filesystem::path tmp = folder / "config.tmp";
    std::string bytes;
    {
        std::scoped_lock hold(lock_.m);
        bytes = to_bytes();
    }
    try {
        std::filesystem::create_directories(folder);
        platform::write_file_synced(tmp, bytes);
        platform::replace_file(tmp, target);
    } catch (const std::system_error& e) {
        throw ConfigError("cannot save the settings to " + target.string() + ": " + e.what());
    }
    // An unusable store is an optional facility: the key stays in memory and the store logs once.
    store.write(llm_api_key);
}

Mode& Config::current_mode() {
    if (modes.empty()) {
        modes = DEFAULT_MODES;
    }
    const bool in_range = active_mode >= 0 && active_mode < static_cast<long long>(modes.size());
    return modes[in_range ? static_cast<std::size_t>(active_mode) : 0];
}

bool Config::polish_available() const { return !is_blank(llm_api_key); }

ConfigSnapshot Config::snapshot() const {
    std::scoped_lock hold(lock_.m);
    ConfigSnapshot s;
    if (modes.empty()) {
        s.mode = DEFAULT_MODES.front();
    } else {
        const bool in_range = active_mode >= 0 && active_mode < static_cast<long long>(modes.size());
        s.mode = modes[in_range ? static_cast<std::size_t>(active_mode) : 0];
    }
    s.language = language;
    s.mic_gain = mic_gain;
    s.vocabulary = vocabulary;
    s.llm_provider = llm_provider;
    s.llm_api_key = llm_api_key;
    return s;
}

} // namespace sayquill
