// SPDX-License-Identifier: MIT
// open_folder on Linux with a stand-in xdg-open on PATH: a real program that records what it was given.
#include "platform/open_folder.h"
#include "platform_test_support.h"
#include "support/scoped_env.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace sayquill::platform {
namespace {

struct OpenerCase {
    const char* name;
    bool has_opener;
    int exit_status;
    const char* expected_message; // empty: success
};

class OpenFolderPosix : public testing::TestWithParam<OpenerCase> {};

TEST_P(OpenFolderPosix, RunsXdgOpenWithTheFolderAndReportsItsFailure) {
    const platform_test::TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto folder = dir.path() / platform_test::path_of(u8"Sayquill настройки");
    const auto seen = dir.path() / "seen";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(folder);
    if (GetParam().has_opener) {
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << seen.string() << "'\nexit "
                                        << GetParam().exit_status << "\n";
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    const test::ScopedEnv path("PATH", bin.string());

    const std::string message = open_folder(folder);

    if (*GetParam().expected_message == '\0') {
        EXPECT_EQ(message, "");
    } else {
        EXPECT_NE(message.find(GetParam().expected_message), std::string::npos) << message;
        EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
    }
    if (GetParam().has_opener) {
        std::ifstream in(seen);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), folder.string());
    }
}

INSTANTIATE_TEST_SUITE_P(Openers, OpenFolderPosix,
                         testing::Values(OpenerCase{"Succeeds", true, 0, ""},
                                         OpenerCase{"Fails", true, 3, "xdg-open exited with status 3"},
                                         OpenerCase{"Missing", false, 0, "xdg-open is not installed"}),
                         platform_test::CaseName());

} // namespace
} // namespace sayquill::platform
