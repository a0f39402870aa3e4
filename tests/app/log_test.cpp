// SPDX-License-Identifier: MIT
// Log entries on disk and on the console, and crash reports from handlers and background threads.
#include "app/log.h"
#include "platform/crash.h"
#include "support/files.h"
#include "support/scoped_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <stdexcept>

namespace sayquill {
namespace {

// Entries end in the platform's text convention.
#ifdef _WIN32
const QString NL = QStringLiteral("\r\n");
#else
const QString NL = QStringLiteral("\n");
#endif

class WorkerFailure final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Log : public testing::Test {
  protected:
    QTemporaryDir dir;
    test::ScopedEnv appdata{"APPDATA", dir.path().toStdString()};
    QString folder() const { return dir.filePath(QStringLiteral("Sayquill")); }
    QString text() const { return QString::fromUtf8(test::read_all(log_path())); }
};

TEST_F(Log, EntriesCarryTimeAndTwoSpacesAndKeepInnerLinesUnchanged) {
    EXPECT_EQ(log_path(), QDir(folder()).filePath(QStringLiteral("sayquill.log")));
    EXPECT_FALSE(QFileInfo::exists(folder())) << "asking for the path creates nothing";

    testing::internal::CaptureStdout();
    log(QStringLiteral("started"));
    log(QStringLiteral("first line\nsecond line"));
    log(QStringLiteral("распознано: «Привет, мир»"));
    const std::string echo = testing::internal::GetCapturedStdout();

    const QByteArray raw = test::read_all(log_path());
    EXPECT_FALSE(raw.startsWith("\xEF\xBB\xBF")) << "no byte-order mark, also on a new file";
    const QString time = QStringLiteral("\\d\\d:\\d\\d:\\d\\d  ");
    const QRegularExpression shape(QLatin1Char('^') + time + QStringLiteral("started") + NL + time +
                                   QStringLiteral("first line") + NL + QStringLiteral("second line") + NL + time +
                                   QStringLiteral("распознано: «Привет, мир»") + NL + QLatin1Char('$'));
    EXPECT_TRUE(shape.match(QString::fromUtf8(raw)).hasMatch()) << raw.toStdString();
    EXPECT_EQ(echo, "[sayquill] started\n[sayquill] first line\nsecond line\n"
                    "[sayquill] распознано: «Привет, мир»\n");
}

TEST_F(Log, FolderDeletedWhileRunningIsMadeAgain) {
    log(QStringLiteral("one"));
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    log(QStringLiteral("two"));
    EXPECT_TRUE(text().endsWith(QStringLiteral("  two") + NL));
    EXPECT_FALSE(text().contains(QStringLiteral("one")));
}

TEST_F(Log, UnwritableLogLosesTheEntryButStillEchoes) {
    // A file where the settings folder should be: as root, permissions would not stop us.
    ASSERT_TRUE(test::write_all(folder(), "in the way"));
    testing::internal::CaptureStdout();
    log(QStringLiteral("lost entry"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[sayquill] lost entry\n");
    EXPECT_EQ(test::read_all(folder()), QByteArray("in the way"));

    ASSERT_TRUE(QFile::remove(folder()));
    ASSERT_TRUE(QDir().mkpath(log_path())); // now the log file's name is taken by a folder
    log(QStringLiteral("lost again"));
    EXPECT_TRUE(QFileInfo(log_path()).isDir());
}

TEST_F(Log, EmptyAppdataMeansTheHomeBasedFolder) {
    test::ScopedEnv empty{"APPDATA", std::string()};
#ifdef _WIN32
    test::ScopedEnv profile{"USERPROFILE", dir.filePath(QStringLiteral("home")).toStdString()};
    EXPECT_EQ(log_path(), dir.filePath(QStringLiteral("home/Sayquill/sayquill.log")));
#else
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.filePath(QStringLiteral("xdg")).toStdString()};
    EXPECT_EQ(log_path(), dir.filePath(QStringLiteral("xdg/Sayquill/sayquill.log")));
#endif
}

TEST_F(Log, AssetsAreLookedUpBesideTheProgram) {
    EXPECT_EQ(asset(QStringLiteral("logo.png")),
              QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets/logo.png")));
}

// The last line of the newest "CRASHED: " entry, with the number of such entries.
std::pair<int, QString> last_crash(const QString& text) {
    const int at = static_cast<int>(text.lastIndexOf(QStringLiteral("  CRASHED: ")));
    if (at < 0) {
        return {0, QString()};
    }
    const QStringList lines = text.mid(at).trimmed().split(QLatin1Char('\n'));
    return {static_cast<int>(text.count(QStringLiteral("  CRASHED: "))), lines.last()};
}

TEST_F(Log, BackgroundThreadErrorIsReportedAndOnlyThatThreadEnds) {
    install_crash_logging();
    bool after_throw = false;
    std::thread t = platform::guarded_thread([&] {
        throw WorkerFailure("model file is damaged");
        after_throw = true; // NOLINT: never reached, which is the point
    });
    t.join();
    const auto [count, last] = last_crash(text());
    EXPECT_EQ(count, 1);
    EXPECT_EQ(last, QStringLiteral("WorkerFailure: model file is damaged"));
    EXPECT_FALSE(after_throw);
    // Only the time stamp's line starts with a time; the trace lines do not.
    const QString entry = text().mid(static_cast<int>(text().indexOf(QStringLiteral("CRASHED: "))));
    EXPECT_FALSE(QRegularExpression(NL + QStringLiteral("\\d\\d:\\d\\d:\\d\\d  ")).match(entry).hasMatch());

    log(QStringLiteral("still running"));
    EXPECT_TRUE(text().endsWith(QStringLiteral("  still running") + NL));
}

// An object whose event handler fails.
class Faulty final : public QObject {
  public:
    int handled = 0;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) {
            ++handled;
            throw std::logic_error("handler failed");
        }
        return QObject::event(e);
    }
};

TEST_F(Log, UiHandlerErrorAbandonsThatHandlerOnlyAndTheLoopGoesOn) {
    install_crash_logging();
    Faulty obj;
    QCoreApplication::postEvent(&obj, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&obj, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    EXPECT_EQ(obj.handled, 2) << "the loop delivered the second event after the first one failed";
    const auto [count, last] = last_crash(text());
    EXPECT_EQ(count, 2);
    EXPECT_EQ(last, QStringLiteral("logic_error: handler failed"));
}

} // namespace
} // namespace sayquill
