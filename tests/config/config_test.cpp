// SPDX-License-Identifier: MIT
// The settings file: defensive reading, the exact file format, atomic saves and the key kept out of the file.
#include "config/config.h"
#include "config/config_fields.h"
#include "config/keystore.h"
#include "support/files.h"
#include "support/text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace sayquill {
namespace {

using test::q;
using test::read_all;
using test::write_all;

// A store of its own per test run, so that a developer's real key is never touched.
SystemKeyStore& test_store() {
    static SystemKeyStore store(QStringLiteral("Sayquill tests %1").arg(QCoreApplication::applicationPid()));
    return store;
}

QByteArray platform_text(QByteArray lf_text) {
#ifdef _WIN32
    lf_text.replace("\n", "\r\n");
#endif
    return lf_text;
}

class ConfigFile : public testing::Test {
  protected:
    QTemporaryDir dir;
    QString file() const { return dir.filePath(QStringLiteral("config.json")); }
    QString broken() const { return dir.filePath(QStringLiteral("config.broken.json")); }
    Config load_text(const QByteArray& text) {
        EXPECT_TRUE(write_all(file(), text));
        return Config::load(file(), test_store());
    }
};

struct ReadCase {
    const char* name;
    QByteArray text;
    std::function<void(const Config&)> check;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadingRules : public ConfigFile, public testing::WithParamInterface<ReadCase> {};

TEST_P(ReadingRules, WrongTypesFallBackOneSettingAtATime) {
    const Config cfg = load_text(GetParam().text);
    GetParam().check(cfg);
    EXPECT_EQ(cfg.path, file());
    EXPECT_FALSE(QFileInfo::exists(broken())) << "a parsable file is never moved aside";
}

const Config DEFAULTS;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingRules,
    testing::Values(
        ReadCase{"array_file", "[]", [](const Config& c) { EXPECT_EQ(c.to_bytes(), DEFAULTS.to_bytes()); }},
        ReadCase{"number_file", "42", [](const Config& c) { EXPECT_EQ(c.to_bytes(), DEFAULTS.to_bytes()); }},
        ReadCase{"integer_gain", R"({"mic_gain": 3})", [](const Config& c) { EXPECT_EQ(c.mic_gain, 3.0); }},
        ReadCase{"boolean_gain", R"({"mic_gain": true})", [](const Config& c) { EXPECT_EQ(c.mic_gain, 4.0); }},
        ReadCase{"text_gain", R"({"mic_gain": "5"})", [](const Config& c) { EXPECT_EQ(c.mic_gain, 4.0); }},
        ReadCase{"numbers_taken_unchecked", R"({"duck_to": -7.25, "preroll_sec": 0, "idle_minutes": 1e300})",
                 [](const Config& c) {
                     EXPECT_EQ(c.duck_to, -7.25);
                     EXPECT_EQ(c.preroll_sec, 0.0);
                     EXPECT_EQ(c.idle_minutes, 1e300);
                 }},
        ReadCase{"one_is_not_true", R"({"mic_always_on": 1, "duck_playback": 0, "preroll": "true"})",
                 [](const Config& c) {
                     EXPECT_FALSE(c.mic_always_on);
                     EXPECT_TRUE(c.duck_playback);
                     EXPECT_TRUE(c.preroll);
                 }},
        ReadCase{"flags_read",
                 R"({"mic_always_on": true, "sound_effects": false, "autostart": true, "hold_to_talk": false})",
                 [](const Config& c) {
                     EXPECT_TRUE(c.mic_always_on);
                     EXPECT_FALSE(c.sound_effects);
                     EXPECT_TRUE(c.autostart);
                     EXPECT_FALSE(c.hold_to_talk);
                 }},
        ReadCase{"a_file_from_before_holding_holds", R"({"autostart": true, "shortcuts": {}})",
                 [](const Config& c) { EXPECT_TRUE(c.hold_to_talk); }},
        ReadCase{"holding_not_a_flag_holds", R"({"hold_to_talk": "no"})",
                 [](const Config& c) { EXPECT_TRUE(c.hold_to_talk); }},
        ReadCase{"active_mode_true", R"({"active_mode": true})", [](const Config& c) { EXPECT_EQ(c.active_mode, 0); }},
        ReadCase{"active_mode_fraction", R"({"active_mode": 1.0})",
                 [](const Config& c) { EXPECT_EQ(c.active_mode, 0); }},
        ReadCase{"active_mode_text", R"({"active_mode": "1"})", [](const Config& c) { EXPECT_EQ(c.active_mode, 0); }},
        ReadCase{"active_mode_negative_kept", R"({"active_mode": -3})",
                 [](const Config& c) { EXPECT_EQ(c.active_mode, -3); }},
        ReadCase{"active_mode_beyond_kept", R"({"active_mode": 7})",
                 [](const Config& c) {
                     EXPECT_EQ(c.active_mode, 7);
                     Config copy = c;
                     EXPECT_EQ(copy.current_mode().name, q("Как есть"));
                     EXPECT_EQ(copy.active_mode, 7);
                 }},
        ReadCase{"active_mode_too_big", R"({"active_mode": 18446744073709551615})",
                 [](const Config& c) { EXPECT_EQ(c.active_mode, 0); }},
        ReadCase{"modes_empty", R"({"modes": []})", [](const Config& c) { EXPECT_EQ(c.modes, DEFAULT_MODES); }},
        ReadCase{"modes_not_array", R"({"modes": {"name": "x"}})",
                 [](const Config& c) { EXPECT_EQ(c.modes, DEFAULT_MODES); }},
        ReadCase{"modes_number_element", R"({"modes": [5]})",
                 [](const Config& c) {
                     ASSERT_EQ(c.modes.size(), 1U);
                     EXPECT_EQ(c.modes[0], Mode());
                 }},
        ReadCase{"mode_members", R"({"modes": [{"name": 1, "instruction": "Кратко", "language": null,
                                                "model": "tiny", "shortcut": {"mouse_button": "middle"}}]})",
                 [](const Config& c) {
                     ASSERT_EQ(c.modes.size(), 1U);
                     EXPECT_EQ(c.modes[0].name, q("Как есть"));
                     EXPECT_EQ(c.modes[0].instruction, q("Кратко"));
                     EXPECT_TRUE(c.modes[0].polishes());
                     EXPECT_EQ(c.modes[0].language, q("ru"));
                     EXPECT_EQ(c.modes[0].model, q("tiny"));
                     EXPECT_EQ(c.modes[0].shortcut, Shortcut::mouse(q("middle")));
                 }},
        ReadCase{"mode_apps_strings_only",
                 R"({"modes": [{"name": "Чат", "apps": ["telegram.exe", 5, null, ["x"], "XTerm"]}]})",
                 [](const Config& c) {
                     ASSERT_EQ(c.modes.size(), 1U);
                     EXPECT_EQ(c.modes[0].apps, (QStringList{q("telegram.exe"), q("XTerm")}));
                 }},
        ReadCase{"mode_apps_not_an_array", R"({"modes": [{"name": "Чат", "apps": "telegram.exe"}]})",
                 [](const Config& c) {
                     ASSERT_EQ(c.modes.size(), 1U);
                     EXPECT_TRUE(c.modes[0].apps.isEmpty());
                 }},
        ReadCase{"a_mode_from_before_apps",
                 R"({"modes": [{"name": "Чат", "instruction": "Кратко", "language": "en", "model": "",
                                "shortcut": {"key": "f8"}}]})",
                 [](const Config& c) {
                     ASSERT_EQ(c.modes.size(), 1U);
                     EXPECT_EQ(c.modes[0].name, q("Чат"));
                     EXPECT_EQ(c.modes[0].shortcut, Shortcut::keys(q("f8")));
                     EXPECT_TRUE(c.modes[0].apps.isEmpty());
                 }},
        ReadCase{"vocabulary_strings_only", R"({"vocabulary": ["a", 1, null, "b"]})",
                 [](const Config& c) {
                     EXPECT_EQ(c.vocabulary, (QStringList{q("a"), q("b")}));
                 }},
        ReadCase{"vocabulary_single_string", R"({"vocabulary": "a"})",
                 [](const Config& c) { EXPECT_TRUE(c.vocabulary.isEmpty()); }},
        ReadCase{"mic_device_text", R"({"mic_device": "3"})",
                 [](const Config& c) { EXPECT_EQ(c.mic_device, std::optional<QString>(q("3"))); }},
        ReadCase{"mic_device_number", R"({"mic_device": 3})",
                 [](const Config& c) { EXPECT_FALSE(c.mic_device.has_value()); }},
        ReadCase{"shortcut_damaged_one", R"({"shortcuts": {"dictate": 5, "bogus": {"key": "q"}}})",
                 [](const Config& c) {
                     ASSERT_EQ(c.shortcuts.size(), DEFAULT_SHORTCUTS.size());
                     EXPECT_EQ(c.shortcuts[0].first, q("dictate"));
                     EXPECT_FALSE(c.shortcuts[0].second.assigned());
                     for (std::size_t i = 1; i < DEFAULT_SHORTCUTS.size(); ++i) {
                         EXPECT_EQ(c.shortcuts[i], DEFAULT_SHORTCUTS[i]);
                     }
                 }},
        ReadCase{"shortcuts_reordered_in_file",
                 R"({"shortcuts": {"enabled": {"key": "e"}, "dictate": {"mouse_button": "x1"}}})",
                 [](const Config& c) {
                     EXPECT_EQ(c.shortcuts[0], std::make_pair(q("dictate"), Shortcut::mouse(q("x1"))));
                     EXPECT_EQ(c.shortcuts[3], std::make_pair(q("enabled"), Shortcut::keys(q("e"))));
                 }},
        ReadCase{"a_file_from_before_the_edit_action",
                 R"({"shortcuts": {"dictate": {"mouse_button": "x1"}, "submit": {"key": "f8"}, "cancel": {"key": "esc"},
                     "enabled": {"key": "f9"}}})",
                 [](const Config& c) {
                     ASSERT_EQ(c.shortcuts.size(), 5U);
                     EXPECT_EQ(c.shortcuts[0], std::make_pair(q("dictate"), Shortcut::mouse(q("x1"))));
                     EXPECT_EQ(c.shortcuts[4], std::make_pair(q("edit"), Shortcut()));
                 }},
        ReadCase{
            "edit_shortcut_read", R"({"shortcuts": {"edit": {"key": "e", "modifiers": ["ctrl", "alt"]}}})",
            [](const Config& c) {
                EXPECT_EQ(c.shortcuts[4], std::make_pair(q("edit"), Shortcut::keys(q("e"), {q("ctrl"), q("alt")})));
                EXPECT_EQ(c.shortcuts[0], DEFAULT_SHORTCUTS[0]);
            }},
        ReadCase{"shortcuts_not_object", R"({"shortcuts": ["x"]})",
                 [](const Config& c) { EXPECT_EQ(c.shortcuts, DEFAULT_SHORTCUTS); }},
        ReadCase{"model_outside_choices", R"({"model": "huge", "device": "tpu", "llm_provider": "x"})",
                 [](const Config& c) {
                     EXPECT_EQ(c.model, q("huge"));
                     EXPECT_EQ(c.device, q("tpu"));
                     EXPECT_EQ(c.llm_provider, q("x"));
                 }},
        ReadCase{"a_file_from_before_the_own_server", R"({"llm_provider": "openai", "llm_api_key": ""})",
                 [](const Config& c) {
                     EXPECT_EQ(c.llm_base_url, q("http://127.0.0.1:11434/v1"));
                     EXPECT_EQ(c.llm_model, QString());
                     EXPECT_EQ(c.llm_provider, q("openai"));
                 }},
        ReadCase{"own_server_read",
                 R"({"llm_provider": "local", "llm_base_url": "http://10.0.0.2:8080/v1", "llm_model": "qwen2.5:7b"})",
                 [](const Config& c) {
                     EXPECT_EQ(c.llm_provider, q("local"));
                     EXPECT_EQ(c.llm_base_url, q("http://10.0.0.2:8080/v1"));
                     EXPECT_EQ(c.llm_model, q("qwen2.5:7b"));
                 }},
        ReadCase{"own_server_mistyped", R"({"llm_base_url": 11434, "llm_model": ["qwen"]})",
                 [](const Config& c) {
                     EXPECT_EQ(c.llm_base_url, q("http://127.0.0.1:11434/v1"));
                     EXPECT_EQ(c.llm_model, QString());
                 }},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"language\": \"en\"}",
                 [](const Config& c) { EXPECT_EQ(c.language, q("en")); }},
        ReadCase{"duplicate_member_last_wins", R"({"language": "en", "language": "auto"})",
                 [](const Config& c) { EXPECT_EQ(c.language, q("auto")); }},
        ReadCase{"replacements_well_formed_pairs_only",
                 R"({"replacements": [{"from": "джейсон", "to": "JSON"}, {"from": " ", "to": "x"}, {"from": ""},
                                      {"from": "a", "to": 1}, {"to": "b"}, "c", null, ["d", "e"],
                                      {"to": "", "from": "эээ", "extra": true}, {"from": "Джейсон", "to": " JSON "}]})",
                 [](const Config& c) {
                     EXPECT_EQ(c.replacements,
                               (std::vector<Replacement>{
                                   {q("джейсон"), q("JSON")}, {q("эээ"), QString()}, {q("Джейсон"), q(" JSON ")}}));
                 }},
        ReadCase{"replacements_not_an_array", R"({"replacements": {"from": "a", "to": "b"}})",
                 [](const Config& c) { EXPECT_TRUE(c.replacements.empty()); }},
        ReadCase{"a_file_from_before_replacements", R"({"vocabulary": ["JSON"], "llm_api_key": ""})",
                 [](const Config& c) {
                     EXPECT_TRUE(c.replacements.empty());
                     EXPECT_EQ(c.vocabulary, QStringList{q("JSON")});
                 }},
        ReadCase{"nested_deeply_inside_member",
                 QByteArray("{\"vocabulary\": ") + QByteArray(100000, '[') + QByteArray(100000, ']') + "}",
                 [](const Config& c) { EXPECT_TRUE(c.vocabulary.isEmpty()); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenCase {
    const char* name;
    QByteArray text;
};
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class DamagedFile : public ConfigFile, public testing::WithParamInterface<BrokenCase> {};

TEST_P(DamagedFile, IsMovedAsideAndDefaultsLoad) {
    const QByteArray text = GetParam().text;
    const Config cfg = load_text(text);
    EXPECT_EQ(cfg.to_bytes(), DEFAULTS.to_bytes());
    EXPECT_FALSE(QFileInfo::exists(file()));
    EXPECT_EQ(read_all(broken()), text);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedFile,
                         testing::Values(BrokenCase{"truncated", R"({"model": "base", "vocab)"},
                                         BrokenCase{"empty", ""}, BrokenCase{"nan_text", R"({"mic_gain": NaN})"},
                                         BrokenCase{"invalid_utf8_in_text", "{\"model\": \"\xC3\x28\"}"},
                                         BrokenCase{"latin1_bytes", "{\"name\": \"caf\xE9\"}"},
                                         BrokenCase{"lone_surrogate", R"({"model": "\ud800"})"},
                                         BrokenCase{"binary", QByteArray("\x00\x01\xFF\xFE{\x7F", 6)},
                                         BrokenCase{"trailing_garbage", R"({"model": "base"} x)"},
                                         BrokenCase{"unclosed_nesting", QByteArray(50000, '[')},
                                         BrokenCase{"number_beyond_double", R"({"mic_gain": 1e999})"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, SecondDamagedFileReplacesTheFirstBrokenCopy) {
    load_text("{first");
    load_text("{second");
    EXPECT_EQ(read_all(broken()), QByteArray("{second"));
}

TEST_F(ConfigFile, HugeFileLoadsWithoutTrouble) {
    QByteArray text = R"({"language": "en", "vocabulary": [)";
    for (int i = 0; i < 200000; ++i) {
        text += "\"слово\",";
    }
    text += R"("end"], "pad": ")" + QByteArray(8 << 20, 'x') + "\"}";
    const Config cfg = load_text(text);
    EXPECT_EQ(cfg.language, q("en"));
    EXPECT_EQ(cfg.vocabulary.size(), 200001);
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndLoadingNeverWrites) {
    const QString nested = dir.filePath(QStringLiteral("not/there/config.json"));
    const Config cfg = Config::load(nested, test_store());
    EXPECT_EQ(cfg.to_bytes(), DEFAULTS.to_bytes());
    EXPECT_EQ(cfg.path, nested);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("not"))));
}

TEST_F(ConfigFile, DefaultRecordIsWrittenByteForByteAsTheGoldenFile) {
    Config cfg;
    cfg.path = file();
    cfg.save(test_store());
    const QByteArray golden = read_all(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json"));
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(read_all(file()), platform_text(golden));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("config.tmp"))));
}

struct NumberCase {
    const char* name;
    double value;
    const char* text;
};
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

class NumberForm : public ConfigFile, public testing::WithParamInterface<NumberCase> {};

TEST_P(NumberForm, ShortestRoundTripWithPointZeroForWholeValues) {
    Config cfg;
    cfg.mic_gain = GetParam().value;
    const std::string expected = std::string("\"mic_gain\": ") + GetParam().text + ",";
    EXPECT_NE(cfg.to_bytes().find(expected), std::string::npos) << expected;
    cfg.path = file();
    cfg.save(test_store());
    EXPECT_EQ(Config::load(file(), test_store()).mic_gain, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberForm,
                         testing::Values(NumberCase{"whole", 4.0, "4.0"}, NumberCase{"hundred", 120.0, "120.0"},
                                         NumberCase{"tenth", 0.1, "0.1"},
                                         NumberCase{"sum", 0.1 + 0.2, "0.30000000000000004"},
                                         NumberCase{"negative", -2.5, "-2.5"}, NumberCase{"zero", 0.0, "0.0"},
                                         NumberCase{"tiny", 1e-7, "1e-07"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigFile, EveryFieldSurvivesSaveAndLoad) {
    Config cfg;
    cfg.path = file();
    cfg.model = q("medium");
    cfg.device = q("cpu");
    cfg.language = q("auto");
    cfg.vocabulary = {q("Sayquill"), q("кавычки \"ёлочки\""), q("back\\slash"), q("tab\there")};
    cfg.mic_device = q("12");
    cfg.mic_gain = 2.75;
    cfg.mic_always_on = true;
    cfg.duck_playback = false;
    cfg.duck_to = 0.35;
    cfg.preroll = false;
    cfg.preroll_sec = 1.0;
    cfg.sound_effects = false;
    cfg.min_sec = 0.5;
    cfg.max_sec = 60.0;
    cfg.autostart = true;
    cfg.unload_when_idle = false;
    cfg.idle_minutes = 12.5;
    cfg.shortcuts[0].second = Shortcut::keys(q("f9"), {q("shift")});
    cfg.shortcuts[2].second = Shortcut();
    cfg.modes.push_back(Mode{q("Письмо"),
                             q("Оформи как письмо\nс абзацами"),
                             q("en"),
                             q("base"),
                             Shortcut::mouse(q("middle")),
                             {q("telegram.exe"), q("TelegramDesktop"), q("Программа \"в кавычках\"")}});
    cfg.active_mode = 2;
    cfg.llm_provider = q("groq");
    cfg.replacements = {{q("джейсон"), q("JSON")}, {q("сейкуил"), q("Sayquill \"в кавычках\"")}, {q("эээ"), QString()}};
    cfg.save(test_store());

    const Config back = Config::load(file(), test_store());
    EXPECT_EQ(back.to_bytes(), cfg.to_bytes());
    EXPECT_EQ(back.vocabulary, cfg.vocabulary);
    EXPECT_EQ(back.modes, cfg.modes);
    EXPECT_EQ(back.shortcuts, cfg.shortcuts);
    EXPECT_EQ(back.mic_device, cfg.mic_device);
    EXPECT_EQ(back.idle_minutes, 12.5);
    EXPECT_EQ(back.active_mode, 2);
    EXPECT_EQ(back.replacements, cfg.replacements);
}

// A value unlike `v` for every type of field, so that each field can be moved off its default.
QString altered(const QString& v) {
    return v + q("·изменено");
}
double altered(double v) {
    return v * 2.0 + 1.25;
}
bool altered(bool v) {
    return !v;
}
long long altered(long long v) {
    return v + 3;
}
QStringList altered(const QStringList& v) {
    return v + QStringList{q("слово"), q("back\\slash")};
}
std::optional<QString> altered(const std::optional<QString>& v) {
    return v ? std::nullopt : std::optional<QString>(q("7"));
}
Bindings altered(const Bindings& v) {
    Bindings out = v;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].second = Shortcut::keys(QStringLiteral("f%1").arg(i + 1), {q("shift")});
    }
    return out;
}
std::vector<Mode> altered(const std::vector<Mode>& v) {
    std::vector<Mode> out = v;
    out.front().instruction = q("Кратко");
    out.push_back(
        Mode{q("Письмо"), q("Оформи как письмо"), q("en"), q("base"), Shortcut::mouse(q("middle")), {q("XTerm")}});
    return out;
}
std::vector<Replacement> altered(const std::vector<Replacement>& v) {
    std::vector<Replacement> out = v;
    out.push_back({q("сейкуил"), q("Sayquill")});
    return out;
}

TEST(ConfigFields, EachFieldAloneSurvivesWritingAndReadingWhileTheOthersKeepTheirDefaults) {
    std::vector<std::string> keys;
    config_fields::for_each_field([&](const auto& field) {
        SCOPED_TRACE(field.key);
        keys.emplace_back(field.key);
        Config cfg;
        EXPECT_EQ(cfg.*field.member, field.fallback) << "the default record holds the listed default";
        const auto changed = altered(field.fallback);
        ASSERT_NE(changed, field.fallback);
        cfg.*field.member = changed;

        Config back;
        ASSERT_TRUE(back.read_bytes(cfg.to_bytes()));
        if (field.storage == config_fields::Storage::KeyStore) {
            EXPECT_EQ(back.*field.member, decltype(changed){}) << "kept out of the file";
        } else {
            EXPECT_EQ(back.*field.member, changed);
        }
        Config changed_only = DEFAULTS;
        changed_only.*field.member = back.*field.member;
        EXPECT_EQ(back.to_bytes(), changed_only.to_bytes()) << "no other field moved";
    });
    // Every key of the golden file is listed, in its order, and nothing else.
    const auto golden =
        nlohmann::ordered_json::parse(read_all(QStringLiteral(SAYQUILL_FIXTURES "/config/default.json")).toStdString());
    std::vector<std::string> golden_keys;
    for (const auto& item : golden.items()) {
        golden_keys.push_back(item.key());
    }
    EXPECT_EQ(keys, golden_keys);
}

TEST(ConfigFields, AMissingOrMistypedMemberGivesTheDefaultEvenOverAnotherValue) {
    Config cfg;
    config_fields::for_each_field([&](const auto& field) { cfg.*field.member = altered(field.fallback); });
    ASSERT_TRUE(cfg.read_bytes(R"({"model": 5, "mic_gain": "x", "shortcuts": [], "modes": []})"));
    EXPECT_EQ(cfg.to_bytes(), DEFAULTS.to_bytes());
}

TEST_F(ConfigFile, RepeatedSavesLeaveNoTemporaryFileAndNeverTheKey) {
    Config cfg;
    cfg.path = file();
    cfg.llm_api_key = q("sk-test-1234567890");
    for (int i = 0; i < 5; ++i) {
        cfg.mic_gain = 1.0 + i;
        cfg.save(test_store());
    }
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("config.tmp"))));
    const QByteArray text = read_all(file());
    EXPECT_FALSE(text.contains("sk-test")) << "the key must never reach the settings file";
    EXPECT_TRUE(text.contains("\"llm_api_key\": \"\""));
    EXPECT_TRUE(text.endsWith('}'));
    EXPECT_EQ(cfg.llm_api_key, q("sk-test-1234567890"));
    EXPECT_TRUE(cfg.polish_available());
}

struct FailCase {
    const char* name;
    // Builds an obstacle in the folder and returns the settings path to save to.
    std::function<QString(const QDir&)> arrange;
};
void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedSave : public ConfigFile, public testing::WithParamInterface<FailCase> {};

TEST_P(FailedSave, RaisesAndChangesNothing) {
    const QDir root(dir.path());
    const QString target = GetParam().arrange(root);
    const QByteArray before = read_all(target);
    Config cfg;
    cfg.path = target;
    cfg.language = q("en");
    const std::string record = cfg.to_bytes();
    try {
        cfg.save(test_store());
        FAIL() << "save should have failed";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_all(target), before) << "the old settings file must stay whole";
    EXPECT_EQ(cfg.to_bytes(), record);
    EXPECT_EQ(cfg.path, target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedSave,
    testing::Values(
        // Tests run as root, so permissions alone do not stop a write: obstacles are files and folders.
        FailCase{"folder_is_a_file",
                 [](const QDir& d) {
                     write_all(d.filePath(QStringLiteral("Sayquill")), "not a folder");
                     return d.filePath(QStringLiteral("Sayquill/config.json"));
                 }},
        FailCase{"folder_cannot_be_created",
                 [](const QDir& d) {
                     write_all(d.filePath(QStringLiteral("blocker")), "x");
                     return d.filePath(QStringLiteral("blocker/deeper/Sayquill/config.json"));
                 }},
        FailCase{"temporary_name_taken_by_a_folder",
                 [](const QDir& d) {
                     write_all(d.filePath(QStringLiteral("config.json")), "{\"language\": \"ru\"}");
                     d.mkpath(QStringLiteral("config.tmp/inner"));
                     return d.filePath(QStringLiteral("config.json"));
                 }},
        FailCase{"target_is_a_folder",
                 [](const QDir& d) {
                     d.mkpath(QStringLiteral("config.json/inner"));
                     return d.filePath(QStringLiteral("config.json"));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigRecord, CurrentModeFillsAnEmptyListAndClampsTheIndex) {
    Config cfg;
    cfg.modes.clear();
    cfg.active_mode = 1;
    EXPECT_EQ(cfg.current_mode().name, q("Причесать"));
    EXPECT_EQ(cfg.modes.size(), 2U);
    cfg.active_mode = -1;
    cfg.current_mode().instruction = q("changed in place");
    EXPECT_EQ(cfg.modes[0].instruction, q("changed in place"));
    EXPECT_EQ(cfg.active_mode, -1);
}

TEST(ConfigRecord, RecordsDoNotShareTheirDefaults) {
    Config a;
    Config b;
    a.modes[0].name = q("changed");
    a.shortcuts[0].second = Shortcut();
    EXPECT_EQ(b.modes[0].name, q("Как есть"));
    EXPECT_EQ(b.shortcuts, DEFAULT_SHORTCUTS);
    EXPECT_EQ(Config().modes, DEFAULT_MODES);
}

TEST(ConfigRecord, IdleTimeoutIsWholeMillisecondsWithinATimersRangeForAnyStoredNumber) {
    constexpr long long MAX_TIMER_MS = std::numeric_limits<int>::max();
    const std::vector<std::pair<double, long long>> cases = {{5.0, 300000},
                                                             {0.5, 30000},
                                                             {1e-5, 0},
                                                             {0.0, 0},
                                                             {-3.0, 0},
                                                             {-1e300, 0},
                                                             {35791.0, 2147460000},
                                                             {35791.4, MAX_TIMER_MS},
                                                             {1e300, MAX_TIMER_MS},
                                                             {std::numeric_limits<double>::max(), MAX_TIMER_MS},
                                                             {0.0000166, 0},
                                                             {0.00002, 1}};
    for (const auto& [minutes, ms] : cases) {
        Config cfg;
        cfg.idle_minutes = minutes;
        EXPECT_EQ(cfg.idle_timeout().count(), ms) << minutes;
    }
}

TEST(ConfigRecord, PolishingNeedsTextThatIsNotBlank) {
    Config cfg;
    cfg.llm_api_key = q("  \t ");
    EXPECT_FALSE(cfg.polish_available());
    Mode m;
    m.instruction = q("\n  ");
    EXPECT_FALSE(m.polishes());
    m.instruction = q(" x ");
    EXPECT_TRUE(m.polishes());
}

TEST(ConfigRecord, AModeServesTheProgramsItListsWithoutCaseOrBlanks) {
    Mode m;
    m.apps = {q("Telegram.EXE"), q(" XTerm "), q(""), q("  ")};
    struct Case {
        QStringList program;
        bool is_served;
    };
    const std::vector<Case> cases = {
        {{q("telegram.exe")}, true},
        {{q("UXTerm"), q("xterm")}, true},
        {{q("TelegramDesktop"), q("telegram-desktop")}, false},
        {{q("telegram")}, false},
        {{q("")}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.serves(c.program), c.is_served) << c.program.join(q(",")).toStdString();
    }
    EXPECT_FALSE(Mode().serves({q("")})) << "a mode lists no program by default";
}

TEST(ConfigRecord, PolishingNeedsAKeyExceptOnTheOwnServer) {
    struct Case {
        const char* provider;
        const char* key;
        bool is_available;
    };
    const std::vector<Case> cases = {
        {"anthropic", "", false}, {"anthropic", " \t", false}, {"anthropic", "sk-x", true},
        {"groq", "", false},      {"local", "", true},         {"local", "  ", true},
        {"local", "sk-x", true},  {"Local", "", false},        {"x", "sk-x", true},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.llm_provider = q(c.provider);
        cfg.llm_api_key = q(c.key);
        EXPECT_EQ(cfg.polish_available(), c.is_available) << c.provider << " / '" << c.key << "'";
        EXPECT_EQ(cfg.snapshot().polish_available(), c.is_available) << c.provider << " / '" << c.key << "'";
    }
}

TEST(ConfigRecord, SnapshotCarriesTheOwnServer) {
    Config cfg;
    cfg.llm_provider = q("local");
    cfg.llm_base_url = q("http://127.0.0.1:8080/v1");
    cfg.llm_model = q("phi3");
    const ConfigSnapshot s = cfg.snapshot();
    EXPECT_EQ(s.llm_provider, q("local"));
    EXPECT_EQ(s.llm_base_url, q("http://127.0.0.1:8080/v1"));
    EXPECT_EQ(s.llm_model, q("phi3"));
}

TEST(ConfigRecord, SnapshotNeverSeesAHalfMadeChange) {
    Config cfg;
    cfg.language = cfg.current_mode().name = cfg.llm_api_key = QStringLiteral("start");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const ConfigSnapshot s = cfg.snapshot();
            if (s.language != s.mode.name || s.llm_api_key != s.language) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        const QString v = QString::number(i);
        cfg.change([&](Config& c) {
            c.language = v;
            c.current_mode().name = v;
            c.llm_api_key = v;
        });
    }
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// The credential store: the tests' session runs a real Secret Service (gnome-keyring).
class KeyStorage : public ConfigFile {
  protected:
    void SetUp() override {
        if (!test_store().read().has_value()) {
            GTEST_SKIP() << "no Secret Service on this session bus (scripts/test starts one)";
        }
    }
    void TearDown() override { (void)test_store().write(QString()); }
};

TEST_F(KeyStorage, KeyFromTheFileMovesIntoTheStoreAtTheNextSave) {
    Config cfg = load_text(R"({"llm_api_key": "sk-from-file"})");
    EXPECT_EQ(cfg.llm_api_key, q("sk-from-file"));
    cfg.save(test_store());
    EXPECT_FALSE(read_all(file()).contains("sk-from-file"));

    // A fresh store object: nothing remembered in this process.
    SystemKeyStore fresh(QStringLiteral("Sayquill tests %1").arg(QCoreApplication::applicationPid()));
    EXPECT_EQ(fresh.read(), std::optional<QString>(q("sk-from-file")));
    EXPECT_EQ(Config::load(file(), fresh).llm_api_key, q("sk-from-file"));
}

TEST_F(KeyStorage, BlankKeyRemovesTheEntry) {
    Config cfg;
    cfg.path = file();
    cfg.llm_api_key = q("sk-remove-me");
    cfg.save(test_store());
    cfg.llm_api_key = q("   ");
    cfg.save(test_store());
    SystemKeyStore fresh(QStringLiteral("Sayquill tests %1").arg(QCoreApplication::applicationPid()));
    EXPECT_EQ(fresh.read(), std::optional<QString>(QString()));
}

// The desktop's restore token is an entry of its own beside the key: neither write touches the other.
TEST_F(KeyStorage, TheDesktopsTokenIsAnEntryOfItsOwn) {
    const QString service = QStringLiteral("Sayquill tests %1").arg(QCoreApplication::applicationPid());
    SystemKeyStore token(service, std::chrono::seconds(4), REMOTE_DESKTOP_TOKEN_ENTRY);
    ASSERT_TRUE(test_store().write(q("sk-key")));
    ASSERT_TRUE(token.write(q("token-1")));
    SystemKeyStore fresh_key(service);
    SystemKeyStore fresh_token(service, std::chrono::seconds(4), REMOTE_DESKTOP_TOKEN_ENTRY);
    EXPECT_EQ(fresh_key.read(), std::optional(q("sk-key")));
    EXPECT_EQ(fresh_token.read(), std::optional(q("token-1")));
    ASSERT_TRUE(token.write(QString()));
    EXPECT_EQ(SystemKeyStore(service).read(), std::optional(q("sk-key")));
    EXPECT_EQ(SystemKeyStore(service, std::chrono::seconds(4), REMOTE_DESKTOP_TOKEN_ENTRY).read(),
              std::optional(QString()));
}

} // namespace
} // namespace sayquill
