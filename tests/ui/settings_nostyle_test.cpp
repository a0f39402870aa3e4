// SPDX-License-Identifier: MIT
// Without its style sheet the settings window is not built and nothing is written. This binary lives in a folder
// of its own, with no `ui/style.qss` beside it.
#include "ui/settings.h"
#include "ui/settings_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

TEST(SettingsWindowStyle, MissingSheetBuildsNoWindowAndWritesNothing) {
    ASSERT_FALSE(QFile::exists(style_sheet_path()));
    QTemporaryDir dir;
    test::TestHost host(dir.filePath(QStringLiteral("config.json")));
    try {
        SettingsWindow window(host);
        ADD_FAILURE() << "built without a style sheet";
    } catch (const StyleError& error) {
        EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("style.qss"))) << error.what();
    }
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("config.json"))));
}

TEST(SettingsWindowStyle, UnreadableSheetThrows) {
    QTemporaryDir dir;
    EXPECT_THROW((void)read_style_sheet(dir.path()), StyleError) << "a folder is no readable file";
}

} // namespace
} // namespace sayquill
