// SPDX-License-Identifier: MIT
// One screenshot of each settings page on a real X server, saved beside this binary for people to look at; the
// test itself checks what it shows through the widgets.
#include "support/scoped_env.h"
#include "ui/settings.h"
#include "ui/settings_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

// Takes a settings window from a prepared host to its last label. The host's record and status are
// filled before the window is built, then the sidebar is clicked through page by page with a grab
// of each, and finally the add-mode dialog is opened, photographed and cancelled. One index ties
// the pages together: it picks the sidebar button, the stacked page, the expected title and the
// file name.
TEST(SettingsScreens, OnePerPage) {
    ASSERT_EQ(qgetenv("QT_QPA_PLATFORM"), QByteArray("xcb"));
    QTemporaryDir dir;
    const test::ScopedEnv appdata("APPDATA", dir.filePath(QStringLiteral("appdata")).toStdString());
    test::TestHost host(dir.filePath(QStringLiteral("config.json")));
    host.record.vocabulary = {QStringLiteral("Sayquill"), QStringLiteral("PortAudio"), QStringLiteral("whisper.cpp")};
    host.record.shortcuts[1].second = Shortcut::mouse(QStringLiteral("x2"));
    host.record.replacements = {{QStringLiteral("джейсон"), QStringLiteral("JSON")},
                                {QStringLiteral("сейкуил"), QStringLiteral("Sayquill")}};
    host.status = {engine::EngineState::Ready, 0, 0, {}, QStringLiteral("small"), QStringLiteral("CPU"), false, {}, {}};
    SettingsWindow window(host);
    test::Controls(window).key_edit->setText(QStringLiteral("sk-not-a-real-key"));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QString out = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("settings_screens"));
    ASSERT_TRUE(QDir().mkpath(out));
    for (int i = 0; i < static_cast<int>(PAGE_TITLES.size()); ++i) {
        QTest::mouseClick(test::Controls(window).sidebar_group->button(i), Qt::LeftButton);
        ASSERT_EQ(test::Controls(window).pages->currentIndex(), i);
        auto* heading = test::Controls(window).pages->currentWidget()->findChild<QLabel*>(QStringLiteral("pageTitle"));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), PAGE_TITLES.at(static_cast<std::size_t>(i)));
        EXPECT_TRUE(heading->isVisible());
        const QString path = QStringLiteral("%1/page-%2.png").arg(out).arg(i);
        EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
    }

    // The add-mode dialog takes the window's look as well.
    bool dialog_seen = false;
    QTimer poll;
    poll.setInterval(0);
    // The click that opens the modal dialog does not return until the dialog closes, so this
    // callback has to work from inside the dialog's own event loop. The zero interval lets it run
    // on each pass of that loop.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        // Early passes can find no modal dialog, or one not yet shown; the timer keeps running and
        // tries again.
        if (dialog == nullptr || !dialog->isVisible()) {
            return;
        }
        // Stopped first, so that events handled during the grab cannot enter this block a second
        // time.
        poll.stop();
        dialog_seen = true;
        dialog->setTextValue(QStringLiteral("Письмо"));
        EXPECT_TRUE(dialog->grab().save(out + QStringLiteral("/add-mode-dialog.png")));
        // Rejected with text already typed in, so the mode count checked below shows that
        // cancelling discards it.
        dialog->reject();
    });
    poll.start();
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Добавить режим")) {
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }
    EXPECT_TRUE(dialog_seen);
    EXPECT_EQ(host.record.modes.size(), 2U) << "cancelled";

    EXPECT_EQ(test::Controls(window).status_label->text(), QStringLiteral("Модель small готова (CPU)"));
    EXPECT_FALSE(test::Controls(window).conflict_label->text().isEmpty());
}

} // namespace
} // namespace sayquill
