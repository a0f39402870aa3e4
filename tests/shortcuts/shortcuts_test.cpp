// SPDX-License-Identifier: MIT
// The shortcut value: normalisation, matching, labels, the defensive file reading and clashes.
#include "shortcuts/shortcuts.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace sayquill {
namespace {

using Json = nlohmann::json;
using test::q;

const std::optional<QString> NO_TEXT;

TEST(ShortcutModel, ModifiersAreNormalisedAndOrderDoesNotMatter) {
    const Shortcut a(NO_TEXT, q("d"), {q("alt"), q("ctrl"), q("alt")});
    EXPECT_EQ(a.modifiers(), (QStringList{q("ctrl"), q("alt")}));
    EXPECT_EQ(a, Shortcut(NO_TEXT, q("d"), {q("ctrl"), q("alt")}));

    const Shortcut b(NO_TEXT, q("x"), {q("shift"), q("ctrl"), q("ctrl"), q("meta"), q("Ctrl")});
    EXPECT_EQ(b.modifiers(), (QStringList{q("ctrl"), q("shift")}));
    EXPECT_NE(a, Shortcut(NO_TEXT, q("d"), {q("ctrl")}));
    EXPECT_FALSE(Shortcut().assigned());
}

struct KeyCase {
    const char* name;
    Shortcut shortcut;
    const char* key;
    std::set<QString> pressed;
    bool expected;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchesKey : public testing::TestWithParam<KeyCase> {};

TEST_P(MatchesKey, ExactModifierSet) {
    const KeyCase& c = GetParam();
    EXPECT_EQ(c.shortcut.matches_key(q(c.key), c.pressed), c.expected);
}

const Shortcut CTRL_ALT_D = Shortcut::keys(QStringLiteral("d"), {QStringLiteral("ctrl"), QStringLiteral("alt")});

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesKey,
    testing::Values(
        KeyCase{"exact", CTRL_ALT_D, "d", {QStringLiteral("ctrl"), QStringLiteral("alt")}, true},
        KeyCase{"extra_shift",
                CTRL_ALT_D,
                "d",
                {QStringLiteral("ctrl"), QStringLiteral("alt"), QStringLiteral("shift")},
                false},
        KeyCase{"missing_alt", CTRL_ALT_D, "d", {QStringLiteral("ctrl")}, false},
        KeyCase{"other_key", CTRL_ALT_D, "e", {QStringLiteral("ctrl"), QStringLiteral("alt")}, false},
        KeyCase{"bare_esc", Shortcut::keys(QStringLiteral("esc")), "esc", {}, true},
        KeyCase{"esc_with_shift", Shortcut::keys(QStringLiteral("esc")), "esc", {QStringLiteral("shift")}, false},
        KeyCase{"case_sensitive", Shortcut::keys(QStringLiteral("D")), "d", {}, false},
        KeyCase{"mouse_only", Shortcut::mouse(QStringLiteral("x2")), "x2", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShortcutModel, MatchesMouseIgnoresKeyAndModifiers) {
    const Shortcut both(q("x1"), q("d"), {q("ctrl")});
    EXPECT_TRUE(both.assigned());
    EXPECT_TRUE(both.matches_mouse(q("x1")));
    EXPECT_TRUE(both.matches_key(q("d"), {q("ctrl")}));
    EXPECT_EQ(describe(both), q("Кнопка мыши 5"));
    EXPECT_FALSE(Shortcut::mouse(q("x2")).matches_mouse(q("x1")));
    EXPECT_FALSE(Shortcut::keys(q("x2")).matches_mouse(q("x2")));
}

struct DescribeCase {
    const char* name;
    Shortcut shortcut;
    const char* label;
};
void PrintTo(const DescribeCase& c, std::ostream* os) {
    *os << c.name;
}

class Describe : public testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, Label) {
    EXPECT_EQ(describe(GetParam().shortcut, platform::SystemKind::Windows), QString::fromUtf8(GetParam().label));
}

// The preferred triggers that desktops read: modifiers by their XDG names, keys by their xkb names; nothing a
// desktop could misread.
TEST(XdgTrigger, ModifiersThenTheKeysXkbName) {
    const std::vector<std::pair<Shortcut, const char*>> cases{
        {Shortcut::keys(q("f9"), {q("alt"), q("ctrl")}), "CTRL+ALT+F9"},
        {Shortcut::keys(q("f12"), {q("win"), q("shift")}), "SHIFT+LOGO+F12"},
        {Shortcut::keys(q("d"), {q("ctrl"), q("alt")}), "CTRL+ALT+d"},
        {Shortcut::keys(q("7")), "7"},
        {Shortcut::keys(q("esc")), "Escape"},
        {Shortcut::keys(q("enter"), {q("ctrl")}), "CTRL+Return"},
        {Shortcut::keys(q("space"), {q("win")}), "LOGO+space"},
        {Shortcut::keys(q("tab"), {q("alt")}), "ALT+Tab"},
        {Shortcut::keys(q("backspace")), "BackSpace"},
        {Shortcut::keys(q("vk186"), {q("ctrl")}), ""}, // known by its code only
        {Shortcut::keys(q("f")), "f"},
        {Shortcut::mouse(q("x2")), ""},
        {Shortcut(q("x1"), q("f5")), ""}, // a mouse button wins, as in matching
        {Shortcut(), ""},
    };
    for (const auto& [shortcut, trigger] : cases) {
        EXPECT_EQ(xdg_trigger(shortcut), q(trigger)) << describe(shortcut).toStdString();
    }
}

TEST(DescribeOnLinux, TheLogoKeyIsSuperTheRestAsOnWindows) {
    const Shortcut all = Shortcut::keys(q("f5"), {q("win"), q("shift"), q("alt"), q("ctrl")});
    EXPECT_EQ(describe(all, platform::SystemKind::Linux), q("Ctrl+Alt+Shift+Super+F5"));
    EXPECT_EQ(describe(Shortcut::mouse(q("x2")), platform::SystemKind::Linux), q("Кнопка мыши 4"));
    // This build names its own system.
    EXPECT_EQ(describe(all), describe(all, platform::system_kind()));
    EXPECT_EQ(platform::system_kind(), platform::SystemKind::Linux);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Describe,
    testing::Values(
        DescribeCase{"x2", Shortcut::mouse(QStringLiteral("x2")), "Кнопка мыши 4"},
        DescribeCase{"x1", Shortcut::mouse(QStringLiteral("x1")), "Кнопка мыши 5"},
        DescribeCase{"middle", Shortcut::mouse(QStringLiteral("middle")), "Средняя кнопка"},
        DescribeCase{"unknown_button", Shortcut::mouse(QStringLiteral("left")), "Кнопка мыши «left»"},
        DescribeCase{"mouse_hides_modifiers", Shortcut(QStringLiteral("x2"), std::nullopt, {QStringLiteral("ctrl")}),
                     "Кнопка мыши 4"},
        DescribeCase{"default_toggle", CTRL_ALT_D, "Ctrl+Alt+D"},
        DescribeCase{"all_modifiers",
                     Shortcut::keys(QStringLiteral("f5"), {QStringLiteral("win"), QStringLiteral("shift"),
                                                           QStringLiteral("alt"), QStringLiteral("ctrl")}),
                     "Ctrl+Alt+Shift+Win+F5"},
        DescribeCase{"space", Shortcut::keys(QStringLiteral("space"), {QStringLiteral("shift")}), "Shift+Пробел"},
        DescribeCase{"esc", Shortcut::keys(QStringLiteral("esc")), "Esc"},
        DescribeCase{"backspace", Shortcut::keys(QStringLiteral("backspace")), "Backspace"},
        DescribeCase{"vk_code", Shortcut::keys(QStringLiteral("vk186")), "VK186"},
        DescribeCase{"digit", Shortcut::keys(QStringLiteral("7"), {QStringLiteral("alt")}), "Alt+7"},
        DescribeCase{"empty_button_falls_to_key", Shortcut(QString(), QStringLiteral("tab")), "Tab"},
        DescribeCase{"empty_button_alone", Shortcut(QString(), std::nullopt), "Не назначено"},
        DescribeCase{"unassigned", Shortcut(), "Не назначено"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
    const char* name;
    const char* json;
    Shortcut expected;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class FromDict : public testing::TestWithParam<ReadCase> {};

TEST_P(FromDict, DefensiveReading) {
    const Shortcut got = Shortcut::from_dict(Json::parse(GetParam().json));
    EXPECT_EQ(got, GetParam().expected) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromDict,
    testing::Values(
        ReadCase{"text", R"("x2")", Shortcut()}, ReadCase{"number", "5", Shortcut()},
        ReadCase{"null", "null", Shortcut()}, ReadCase{"array", R"(["x2"])", Shortcut()},
        ReadCase{"empty_object", "{}", Shortcut()},
        ReadCase{"mouse", R"({"mouse_button": "x2", "key": null, "modifiers": []})",
                 Shortcut::mouse(QStringLiteral("x2"))},
        ReadCase{"upper_case_key_kept", R"({"key": "D"})", Shortcut::keys(QStringLiteral("D"))},
        ReadCase{"modifiers_filtered",
                 R"({"key": "d", "modifiers": ["alt", 3, null, "meta", "ctrl", "alt", {"x": 1}]})", CTRL_ALT_D},
        ReadCase{"modifiers_text_is_empty", R"({"key": "d", "modifiers": "ctrl"})",
                 Shortcut::keys(QStringLiteral("d"))},
        ReadCase{"modifiers_false_is_empty", R"({"key": "d", "modifiers": false})",
                 Shortcut::keys(QStringLiteral("d"))},
        ReadCase{"key_number_absent", R"({"mouse_button": "x1", "key": 12})", Shortcut::mouse(QStringLiteral("x1"))},
        ReadCase{"empty_texts_kept", R"({"mouse_button": "", "key": ""})", Shortcut(QString(), QString())},
        ReadCase{"both", R"({"mouse_button": "x1", "key": "d", "modifiers": ["ctrl"]})",
                 Shortcut(QStringLiteral("x1"), QStringLiteral("d"), {QStringLiteral("ctrl")})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShortcutModel, ObjectFormRoundTripsAndKeepsMemberOrder) {
    const std::vector<Shortcut> values = {Shortcut(),
                                          Shortcut::mouse(q("x2")),
                                          CTRL_ALT_D,
                                          Shortcut(q("x1"), q("d"), {q("win")}),
                                          Shortcut(QString(), QString()),
                                          Shortcut::keys(q("Ю"))};
    for (const Shortcut& s : values) {
        const auto dict = s.to_dict();
        EXPECT_EQ(Shortcut::from_dict(Json::parse(dict.dump())), s) << dict.dump();
    }
    EXPECT_EQ(Shortcut().to_dict().dump(), R"({"mouse_button":null,"key":null,"modifiers":[]})");
    EXPECT_EQ(CTRL_ALT_D.to_dict().dump(), R"({"mouse_button":null,"key":"d","modifiers":["ctrl","alt"]})");
}

struct ConflictCase {
    const char* name;
    Bindings bindings;
    std::vector<std::pair<QString, QString>> expected;
};
void PrintTo(const ConflictCase& c, std::ostream* os) {
    *os << c.name;
}

class Conflicts : public testing::TestWithParam<ConflictCase> {};

TEST_P(Conflicts, PairsInWalkOrder) {
    EXPECT_EQ(conflicts(GetParam().bindings), GetParam().expected);
}

const Shortcut X2 = Shortcut::mouse(QStringLiteral("x2"));
const Shortcut X1 = Shortcut::mouse(QStringLiteral("x1"));
const QString DICTATE = QStringLiteral("dictate");
const QString SUBMIT = QStringLiteral("submit");
const QString CANCEL = QStringLiteral("cancel");
const QString ENABLED = QStringLiteral("enabled");

INSTANTIATE_TEST_SUITE_P(
    Cases, Conflicts,
    testing::Values(
        ConflictCase{
            "defaults",
            {{DICTATE, X2}, {SUBMIT, X1}, {CANCEL, Shortcut::keys(QStringLiteral("esc"))}, {ENABLED, CTRL_ALT_D}},
            {}},
        ConflictCase{"dictate_and_cancel", {{DICTATE, X2}, {SUBMIT, X1}, {CANCEL, X2}}, {{DICTATE, CANCEL}}},
        ConflictCase{
            "three_on_one", {{DICTATE, X2}, {SUBMIT, X2}, {CANCEL, X2}}, {{DICTATE, SUBMIT}, {DICTATE, CANCEL}}},
        ConflictCase{"unassigned_never_clash", {{DICTATE, Shortcut()}, {SUBMIT, Shortcut()}}, {}},
        ConflictCase{"modifiers_differ",
                     {{CANCEL, Shortcut::keys(QStringLiteral("d"), {QStringLiteral("ctrl")})}, {ENABLED, CTRL_ALT_D}},
                     {}},
        ConflictCase{"modifier_order_irrelevant",
                     {{CANCEL, Shortcut::keys(QStringLiteral("d"), {QStringLiteral("alt"), QStringLiteral("ctrl")})},
                      {ENABLED, CTRL_ALT_D}},
                     {{CANCEL, ENABLED}}},
        ConflictCase{"two_pairs",
                     {{DICTATE, X2}, {SUBMIT, X1}, {CANCEL, X2}, {ENABLED, X1}},
                     {{DICTATE, CANCEL}, {SUBMIT, ENABLED}}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill
