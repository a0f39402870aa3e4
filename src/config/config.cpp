// SPDX-License-Identifier: MIT
// Defensive reading and atomic writing of config.json.
#include "config/config.h"

#include "config/config_fields.h"
#include "config/keystore.h"
#include "core/fs_path.h"
#include "core/polish_rule.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <type_traits>

namespace sayquill {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

bool is_blank(const QString& s) {
    return s.trimmed().isEmpty();
}

const Json* member(const Json& obj, const char* name) {
    const auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Writing: each field's type has one form in the file.
OrderedJson to_json(const QString& v) {
    return v.toStdString();
}
OrderedJson to_json(double v) {
    return v;
}
OrderedJson to_json(bool v) {
    return v;
}
OrderedJson to_json(long long v) {
    return v;
}
OrderedJson to_json(const std::optional<QString>& v) {
    return v ? OrderedJson(v->toStdString()) : OrderedJson(nullptr);
}

OrderedJson to_json(const QStringList& words) {
    OrderedJson out = OrderedJson::array();
    for (const QString& w : words) {
        out.push_back(w.toStdString());
    }
    return out;
}

OrderedJson to_json(const Shortcut& shortcut) {
    return shortcut.to_dict();
}

OrderedJson to_json(const Bindings& bindings) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [action, shortcut] : bindings) {
        out[action.toStdString()] = shortcut.to_dict();
    }
    return out;
}

OrderedJson to_json(const std::vector<Mode>& modes) {
    OrderedJson out = OrderedJson::array();
    for (const Mode& m : modes) {
        out.push_back(m.to_dict());
    }
    return out;
}

OrderedJson to_json(const std::vector<Replacement>& pairs) {
    OrderedJson out = OrderedJson::array();
    for (const Replacement& r : pairs) {
        out.push_back(OrderedJson{{"from", r.from.toStdString()}, {"to", r.to.toStdString()}});
    }
    return out;
}

std::string_view strip_bom(std::string_view bytes) {
    constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
    if (bytes.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
        bytes.remove_prefix(UTF8_BOM.size());
    }
    return bytes;
}

} // namespace

namespace config_fields {

QString read_text(const Json* value, const QString& fallback) {
    return value && value->is_string() ? QString::fromStdString(value->get_ref<const std::string&>()) : fallback;
}

double read_number(const Json* value, const double& fallback) {
    // The parser refuses literals beyond a double's range (1e999), so every number here is finite.
    return value && value->is_number() ? value->get<double>() : fallback;
}

bool read_flag(const Json* value, const bool& fallback) {
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

QStringList read_words(const Json* value, const QStringList& fallback) {
    if (!value || !value->is_array()) {
        return fallback;
    }
    QStringList words;
    for (const auto& w : *value) {
        if (w.is_string()) {
            words.append(QString::fromStdString(w.get_ref<const std::string&>()));
        }
    }
    return words;
}

std::optional<QString> read_optional_text(const Json* value, const std::optional<QString>& /*fallback*/) {
    if (value && value->is_string()) {
        return QString::fromStdString(value->get_ref<const std::string&>());
    }
    return std::nullopt;
}

Bindings read_bindings(const Json* value, const Bindings& fallback) {
    Bindings out = fallback;
    if (!value || !value->is_object()) {
        return out;
    }
    for (auto& [action, shortcut] : out) {
        const std::string name = action.toStdString();
        if (const Json* s = member(*value, name.c_str())) {
            shortcut = Shortcut::from_dict(*s);
        }
    }
    return out;
}

std::vector<Mode> read_modes(const Json* value, const std::vector<Mode>& fallback) {
    if (!value || !value->is_array() || value->empty()) {
        return fallback;
    }
    std::vector<Mode> modes;
    for (const auto& m : *value) {
        modes.push_back(Mode::from_dict(m));
    }
    return modes;
}

Shortcut read_shortcut(const Json* value, const Shortcut& fallback) {
    return value ? Shortcut::from_dict(*value) : fallback;
}

std::vector<Replacement> read_replacements(const Json* value, const std::vector<Replacement>& fallback) {
    if (!value || !value->is_array()) {
        return fallback;
    }
    std::vector<Replacement> pairs;
    for (const auto& item : *value) {
        if (!item.is_object()) {
            continue;
        }
        const Json* from = member(item, "from");
        const Json* to = member(item, "to");
        if (from && from->is_string() && to && to->is_string()) {
            Replacement r{QString::fromStdString(from->get_ref<const std::string&>()),
                          QString::fromStdString(to->get_ref<const std::string&>())};
            // A blank "from" would match between any two words.
            if (!is_blank(r.from)) {
                pairs.push_back(std::move(r));
            }
        }
    }
    return pairs;
}

long long read_index(const Json* value, const long long& fallback) {
    if (value && value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) ? static_cast<long long>(u)
                                                                                      : fallback;
    }
    if (value && value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    return fallback;
}

} // namespace config_fields

Config::Config() {
    config_fields::for_each_field([this](const auto& field) { this->*field.member = field.fallback; });
}

QString config_dir() {
    return from_fs(platform::settings_base_dir() / to_fs(APP_NAME));
}

QString config_path() {
    return QDir(config_dir()).filePath(QStringLiteral("config.json"));
}

bool Mode::polishes() const {
    return !is_blank(instruction);
}

bool Mode::serves(const QStringList& program_names) const {
    return std::any_of(apps.begin(), apps.end(), [&](const QString& app) {
        const QString listed = app.trimmed();
        return !listed.isEmpty() && program_names.contains(listed, Qt::CaseInsensitive);
    });
}

OrderedJson Mode::to_dict() const {
    OrderedJson out = OrderedJson::object();
    config_fields::for_each_mode_field([&](const auto& field) { out[field.key] = to_json(this->*field.member); });
    return out;
}

Mode Mode::from_dict(const Json& data) {
    Mode m;
    if (!data.is_object()) {
        return m;
    }
    config_fields::for_each_mode_field(
        [&](const auto& field) { m.*field.member = field.read(member(data, field.key), field.fallback); });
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
    const Json empty = Json::object();
    const Json& obj = doc.is_object() ? doc : empty;
    config_fields::for_each_field(
        [&](const auto& field) { this->*field.member = field.read(member(obj, field.key), field.fallback); });
    return true;
}

Config Config::load(const std::optional<QString>& path) {
    return load(path, key_store());
}

Config Config::load(const std::optional<QString>& path, KeyStore& store) {
    Config cfg;
    const QString file = path.value_or(config_path());
    cfg.path = file;
    if (QFileInfo::exists(file)) {
        QFile f(file);
        bool ok = f.open(QIODevice::ReadOnly);
        if (ok) {
            const QByteArray bytes = f.readAll();
            ok = f.error() == QFileDevice::NoError &&
                 cfg.read_bytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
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
    config_fields::for_each_field([&](const auto& field) {
        using Value = std::remove_cvref_t<decltype(field.fallback)>;
        out[field.key] = to_json(field.storage == config_fields::Storage::File ? this->*field.member : Value{});
    });

    std::string text = out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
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

void Config::save() const {
    save(key_store());
}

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

bool Config::polish_available() const {
    return can_polish(llm_provider, llm_api_key);
}

bool ConfigSnapshot::polish_available() const {
    return can_polish(llm_provider, llm_api_key);
}

std::chrono::milliseconds Config::idle_timeout() const {
    constexpr auto MAX_TIMER_MS = static_cast<double>(std::numeric_limits<int>::max());
    const double ms = idle_minutes * 60000.0;
    if (!(ms > 0.0)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<long long>(std::min(std::trunc(ms), MAX_TIMER_MS)));
}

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
    s.llm_base_url = llm_base_url;
    s.llm_model = llm_model;
    s.replacements = replacements;
    return s;
}

} // namespace sayquill
