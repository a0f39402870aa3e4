// SPDX-License-Identifier: MIT
// The real executable: which role each command line selects, and an orderly end on SIGTERM.
#include "support/files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

namespace {

struct RoleCase {
    const char* name;
    QStringList args;
    bool application;
};
void PrintTo(const RoleCase& c, std::ostream* os) {
    *os << c.name;
}

/// Whether the process has a handler for SIGTERM, from the caught-signals mask in /proc.
bool catches_sigterm(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:")) {
            return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1U) != 0;
        }
    }
    return false;
}

class EntryPoint : public testing::TestWithParam<RoleCase> {};

TEST_P(EntryPoint, OnlyAFirstWorkerArgumentSelectsTheRecognitionProcess) {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), dir.path());
    // A runtime folder of its own: the cases run side by side, and the running copy of one would take the other's
    // start as a second copy.
    const QString runtime = dir.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_TRUE(
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SAYQUILL_EXECUTABLE), GetParam().args);
    ASSERT_TRUE(p.waitForStarted(10000));
    const QString log = dir.filePath(QStringLiteral("Sayquill/sayquill.log"));

    if (GetParam().application) {
        // The application runs until it is asked to end: here, with no notification area, inside its warning
        // box. Once it catches SIGTERM (the role's start-up has begun), the request ends it in order.
        QDeadlineTimer deadline(20000);
        while (!catches_sigterm(p.processId()) && !deadline.hasExpired() && p.state() == QProcess::Running) {
            p.waitForFinished(20);
        }
        ASSERT_TRUE(catches_sigterm(p.processId())) << p.readAllStandardError().toStdString();
        p.terminate();
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().right(3000).toStdString();
        const QByteArray text = sayquill::test::read_all(log);
        EXPECT_TRUE(text.contains("  quit on request of the system\n")) << text.toStdString();
        EXPECT_TRUE(text.contains("  started\n"));
    } else {
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_TRUE(p.readAllStandardError().contains("recognition process"));
        EXPECT_FALSE(QFileInfo::exists(log)) << "the recognition process writes no log";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryPoint,
    testing::Values(RoleCase{"no_arguments", {}, true},
                    RoleCase{"worker_second", {QStringLiteral("x"), QStringLiteral("--worker")}, true},
                    RoleCase{
                        "worker_first", {QStringLiteral("--worker"), QStringLiteral("a"), QStringLiteral("b")}, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
