// SPDX-License-Identifier: MIT
// The XDG autostart entry, written into a scratch XDG_CONFIG_HOME.
#include "platform/autostart.h"
#include "platform_test_support.h"
#include "support/scoped_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace sayquill::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::TempDir;
using test::ScopedEnv;

std::string exec_line_of(const fs::path& desktop_file) {
    std::ifstream in(desktop_file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Exec=", 0) == 0) {
            return line;
        }
    }
    return {};
}

class AutostartPosixTest : public testing::Test {
  protected:
    TempDir config;
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
    fs::path entry_file = config.path() / "autostart" / "sayquill.desktop";
};

struct ExecCase {
    const char* name;
    const char* exe;
    const char* exec_line; // as it must stand in the file
};

class AutostartExecTest : public AutostartPosixTest, public testing::WithParamInterface<ExecCase> {};

TEST_P(AutostartExecTest, EnableWritesTheQuotedEscapedPath) {
    ASSERT_EQ(set_autostart_entry(true, GetParam().exe), "");
    EXPECT_EQ(autostart_location(), entry_file);
    EXPECT_EQ(exec_line_of(entry_file), GetParam().exec_line);
}

// Exec= takes one quoted argument with " ` $ \ escaped by a backslash, then the file's string rules double each
// backslash; a literal % is written %%.
INSTANTIATE_TEST_SUITE_P(
    Paths, AutostartExecTest,
    testing::Values(ExecCase{"Plain", "/opt/sayquill/bin/sayquill", R"(Exec="/opt/sayquill/bin/sayquill")"},
                    ExecCase{"Blank", "/home/ann/My Apps/sayquill", R"(Exec="/home/ann/My Apps/sayquill")"},
                    ExecCase{"Dollar", "/home/ann/$HOME/sayquill", R"(Exec="/home/ann/\\$HOME/sayquill")"},
                    ExecCase{"Percent", "/home/ann/100%u/sayquill", R"(Exec="/home/ann/100%%u/sayquill")"},
                    ExecCase{"QuoteAndBacktick", "/home/ann/a\"b`c/sayquill", R"(Exec="/home/ann/a\\"b\\`c/sayquill")"},
                    ExecCase{"Backslash", "/home/ann/a\\b/sayquill", R"(Exec="/home/ann/a\\\\b/sayquill")"}),
    platform_test::CaseName());

TEST_F(AutostartPosixTest, DisablingRemovesTheEntryAndSucceedsWhenItIsMissing) {
    ASSERT_EQ(set_autostart_entry(true, "/opt/sayquill/bin/sayquill"), "");
    ASSERT_TRUE(fs::exists(entry_file));

    EXPECT_EQ(set_autostart_entry(false, "/opt/sayquill/bin/sayquill"), "");
    EXPECT_FALSE(fs::exists(entry_file));

    EXPECT_EQ(set_autostart_entry(false, "/opt/sayquill/bin/sayquill"), "");
}

TEST_F(AutostartPosixTest, FailureReturnsAMessage) {
    std::ofstream(config.path() / "plain") << "a file, not a folder";
    const ScopedEnv below_file("XDG_CONFIG_HOME", (config.path() / "plain").string());

    EXPECT_NE(set_autostart_entry(true, "/opt/sayquill/bin/sayquill"), "");
}

} // namespace
} // namespace sayquill::platform
