// SPDX-License-Identifier: MIT
// Refusals of open_folder that need no desktop: a missing path and a file are reported, nothing is started.
#include "platform/open_folder.h"
#include "platform_test_support.h"

#include <fstream>
#include <gtest/gtest.h>

namespace sayquill::platform {
namespace {

TEST(OpenFolder, MissingFolderFailsWithItsNameInTheMessage) {
    const platform_test::TempDir dir;
    const auto missing = dir.path() / platform_test::path_of(u8"нет такой папки");
    const std::string message = open_folder(missing);
    EXPECT_NE(message.find("cannot open the folder"), std::string::npos) << message;
    EXPECT_NE(message.find(platform_test::utf8(u8"нет такой папки")), std::string::npos) << message;
}

TEST(OpenFolder, AFileIsNotAFolder) {
    const platform_test::TempDir dir;
    const auto file = dir.path() / "config.json";
    std::ofstream(file) << "{}";
    const std::string message = open_folder(file);
    EXPECT_NE(message.find("it is not a folder"), std::string::npos) << message;
}

} // namespace
} // namespace sayquill::platform
