// SPDX-License-Identifier: MIT
// The real executable: which role each command line selects.
#include "support/files.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

struct RoleCase {
    const char* name;
    QStringList args;
    bool application;
};
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }


class EntryPoint : public testing::TestWithParam<RoleCase> {};

TEST_P(EntryPoint, OnlyAFirstWorkerArgumentSelectsTheRecognitionProcess) {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), dir.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SAYQUILL_EXECUTABLE), GetParam().args);
    ASSERT_TRUE(p.waitForStarted(10000));
    const QString log = dir.filePath(QStringLiteral("Sayquill/sayquill.log"));

    if (GetParam().application) {
        // The application runs until quit; "started" in its log tells that this role was taken.
        QDeadlineTimer deadline(20000);
        while (!sayquill::test::read_all(log).contains("  started\n") && !deadline.hasExpired() &&
               p.state() == QProcess::Running) {
            p.waitForFinished(50);
        }
        EXPECT_TRUE(sayquill::test::read_all(log).contains("  started\n")) << p.readAllStandardError().toStdString();
        p.terminate();
        p.waitForFinished(10000);
    } else {
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_TRUE(p.readAllStandardError().contains("recognition process"));
        EXPECT_FALSE(QFileInfo::exists(log)) << "the recognition process writes no log";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EntryPoint,
                         testing::Values(RoleCase{"no_arguments", {}, true},
                                         RoleCase{"worker_second", {QStringLiteral("x"), QStringLiteral("--worker")},
                                                  true},
                                         RoleCase{"worker_first",
                                                  {QStringLiteral("--worker"), QStringLiteral("a"), QStringLiteral("b")},
                                                  false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
