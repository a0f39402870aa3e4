// SPDX-License-Identifier: MIT
// Start with the session, for real in a private XDG folder: the result pairs that the settings window shows.
#include "config/autostart.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/scoped_env.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

TEST(Autostart, SwitchingOnAndOffGivesTheResultPairs) {
    QTemporaryDir dir;
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().toStdString()};
    const QString entry = dir.filePath(QStringLiteral("autostart/sayquill.desktop"));

    EXPECT_EQ(set_autostart(false), (AutostartResult{true, QString()})) << "a missing entry counts as removed";
    EXPECT_EQ(set_autostart(true), (AutostartResult{true, QString()}));
    EXPECT_EQ(set_autostart(true), (AutostartResult{true, QString()})) << "switching on twice succeeds";
    const QString exe = QString::fromStdString(platform::executable_path().string());
    const QByteArray line = (QStringLiteral("\nExec=\"") + exe + QStringLiteral("\"\n")).toUtf8();
    EXPECT_TRUE(test::read_all(entry).contains(line)) << test::read_all(entry).toStdString();
    EXPECT_EQ(set_autostart(false), (AutostartResult{true, QString()}));
    EXPECT_FALSE(QFileInfo::exists(entry));
}

TEST(Autostart, FailureGivesTheMessageForPeople) {
    QTemporaryDir dir;
    ASSERT_TRUE(test::write_all(dir.filePath(QStringLiteral("file")), "x"));
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("file")).toStdString()};
    const AutostartResult r = set_autostart(true);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith(QStringLiteral("Не удалось изменить автозапуск: "))) << r.message.toStdString();
    EXPECT_GT(r.message.size(), QStringLiteral("Не удалось изменить автозапуск: ").size());
}

} // namespace
} // namespace sayquill
