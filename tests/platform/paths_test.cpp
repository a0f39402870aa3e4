// SPDX-License-Identifier: MIT
// Per-user folders and environment reads against the real process environment.
#include "platform/paths.h"
#include "platform_test_support.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace sayquill::platform {
namespace {

using platform_test::path_of;
using platform_test::utf8;
using test::ScopedEnv;

#ifdef _WIN32
constexpr const char* HOME_VARIABLE = "USERPROFILE";
// Without APPDATA, Windows falls back to the home folder.
constexpr const char* FALLBACK_VARIABLE = "USERPROFILE";
#else
constexpr const char* HOME_VARIABLE = "HOME";
constexpr const char* FALLBACK_VARIABLE = "XDG_CONFIG_HOME";
#endif

std::optional<std::string> value_of(const char8_t* text) {
    return text ? std::optional<std::string>(utf8(text)) : std::nullopt;
}

std::string long_value() {
    return std::string(5000, 'x') + "-end";
}

struct EnvironmentCase {
    const char* name;
    std::optional<std::string> value; // nullopt: the variable is not set
};

class EnvironmentTest : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(EnvironmentTest, ReadsTheValueAsUtf8AndTellsEmptyFromMissing) {
    const ScopedEnv env("SAYQUILL_TEST_VARIABLE", GetParam().value);
    EXPECT_EQ(environment("SAYQUILL_TEST_VARIABLE"), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Values, EnvironmentTest,
                         testing::Values(EnvironmentCase{"Ascii", "plain value"},
                                         // Cyrillic, and a character outside the BMP (a surrogate pair in UTF-16)
                                         EnvironmentCase{"NonAscii", value_of(u8"Привет \U0001F600")},
                                         EnvironmentCase{"LongerThanMaxPath", long_value()},
                                         EnvironmentCase{"Empty", ""}, EnvironmentCase{"Missing", std::nullopt}),
                         platform_test::CaseName());

// Read back where libraries read it (the C library's getenv) and where child processes inherit it from.
TEST(EnvironmentDefaultTest, SetsAMissingVariableAndLeavesASetOneAlone) {
    const ScopedEnv env("SAYQUILL_TEST_DEFAULT", std::nullopt);
    set_environment_if_unset("SAYQUILL_TEST_DEFAULT", "first");
    set_environment_if_unset("SAYQUILL_TEST_DEFAULT", "second");
    EXPECT_STREQ(std::getenv("SAYQUILL_TEST_DEFAULT"), "first");
    EXPECT_EQ(environment("SAYQUILL_TEST_DEFAULT"), "first");
}

struct BaseDirCase {
    const char* name;
    const char8_t* appdata; // nullptr: not set
    bool uses_appdata;
};

class SettingsBaseDirTest : public testing::TestWithParam<BaseDirCase> {};

TEST_P(SettingsBaseDirTest, UsesAppdataOnlyWhenSetAndNotEmpty) {
    const char8_t* fallback = u8"/fallback/for settings";
    const ScopedEnv fallback_env(FALLBACK_VARIABLE, value_of(fallback));
    const ScopedEnv appdata_env("APPDATA", value_of(GetParam().appdata));

    EXPECT_EQ(settings_base_dir(), path_of(GetParam().uses_appdata ? GetParam().appdata : fallback));
}

INSTANTIATE_TEST_SUITE_P(Rule, SettingsBaseDirTest,
                         testing::Values(BaseDirCase{"Set", u8"C:\\Users\\Ann\\AppData\\Roaming", true},
                                         BaseDirCase{"NonAscii", u8"C:\\Users\\Анна\\AppData\\Roaming", true},
                                         BaseDirCase{"Empty", u8"", false}, BaseDirCase{"Missing", nullptr, false}),
                         platform_test::CaseName());

struct HomeCase {
    const char* name;
    const char8_t* value; // nullptr: not set
};

class HomeDirTest : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirTest, UsesTheVariableElseAsksTheSystem) {
    const ScopedEnv env(HOME_VARIABLE, value_of(GetParam().value));
    const auto home = home_dir();
    if (GetParam().value != nullptr && *GetParam().value != u8'\0') {
        EXPECT_EQ(home, path_of(GetParam().value));
    } else {
        EXPECT_TRUE(home.is_absolute()) << home;
        EXPECT_TRUE(std::filesystem::is_directory(home)) << home;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, HomeDirTest,
                         testing::Values(HomeCase{"Set", u8"C:\\Users\\Борис"}, HomeCase{"Empty", u8""},
                                         HomeCase{"Missing", nullptr}),
                         platform_test::CaseName());

TEST(ExecutablePathTest, NamesThisTestProgram) {
    const auto exe = executable_path();
    EXPECT_TRUE(exe.is_absolute()) << exe;
    EXPECT_EQ(exe.stem(), "platform_test");
    EXPECT_TRUE(std::filesystem::is_regular_file(exe)) << exe;
}

} // namespace
} // namespace sayquill::platform
