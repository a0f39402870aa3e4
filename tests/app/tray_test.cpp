// SPDX-License-Identifier: MIT
// The tray icon's picture, colours, tooltip and menu, on the presenter alone (no sound server, no worker).
#include "app/log.h"
#include "app/tray.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

TEST(TrayTest, IconIsTheDotOverTheLogoOrTheDotAlone) {
    const QColor blue(QStringLiteral("#4c8dff"));
    const QImage with_logo = make_icon_image(state_colour(DictationState::Idle));
    ASSERT_EQ(with_logo.size(), QSize(64, 64));
    EXPECT_EQ(with_logo.pixelColor(50, 50), blue) << "the dot's centre";
    EXPECT_EQ(with_logo.pixelColor(38, 50).rgb() != blue.rgb(), true) << "the outline";
    EXPECT_NE(with_logo.pixelColor(20, 20).alpha(), 0) << "the logo under the rest";

    // Without logo.png beside the executable: the big dot alone.
    const QString logo = asset(QStringLiteral("logo.png"));
    const QString moved = logo + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(logo, moved));
    const QImage dot = make_icon_image(state_colour(DictationState::Recording));
    QFile::rename(moved, logo);
    EXPECT_EQ(dot.pixelColor(32, 32), QColor(QStringLiteral("#ff4d4d")));
    EXPECT_EQ(dot.pixelColor(12, 32), QColor(QStringLiteral("#ff4d4d")));
    EXPECT_EQ(dot.pixelColor(4, 32).alpha(), 0) << "outside the 48-pixel box";
    EXPECT_EQ(dot.pixelColor(12, 12).alpha(), 0) << "a circle, not a square";
}

TEST(TrayTest, ColourTooltipAndToggleFollowTheState) {
    struct Case {
        DictationState state;
        bool enabled;
        const char* colour;
        const char* word;
        const char* toggle;
    };
    const Case cases[] = {
        {DictationState::Idle, true, "#4c8dff", "готов", "Выключить диктовку"},
        {DictationState::Recording, true, "#ff4d4d", "идёт запись", "Выключить диктовку"},
        {DictationState::Working, true, "#ffb020", "распознаю...", "Выключить диктовку"},
        {DictationState::Working, false, "#6b7280", "выключено", "Включить диктовку"},
        {DictationState::Idle, false, "#6b7280", "выключено", "Включить диктовку"},
    };
    TrayPresenter tray;
    for (const Case& k : cases) {
        tray.show_status(k.state, k.enabled, QStringLiteral("Модель загрузится при первой диктовке"));
        const QImage icon = tray.icon().icon().pixmap(64, 64).toImage();
        EXPECT_EQ(icon.pixelColor(50, 50), QColor(QString::fromLatin1(k.colour))) << state_name(k.state).toStdString();
        EXPECT_EQ(
            tray.icon().toolTip(),
            QStringLiteral("Sayquill - %1\nМодель загрузится при первой диктовке").arg(QString::fromUtf8(k.word)));
        EXPECT_EQ(tray.toggle_action().text(), QString::fromUtf8(k.toggle));
    }
    const auto menu = tray.icon().contextMenu()->actions();
    ASSERT_EQ(menu.size(), 4);
    EXPECT_EQ(menu[0]->text(), QStringLiteral("Настройки"));
    EXPECT_TRUE(menu[2]->isSeparator());
    EXPECT_EQ(menu[3]->text(), QStringLiteral("Выход"));
}

TEST(TrayTest, MenuItemsAndAClickOnTheIconAreReported) {
    TrayPresenter tray;
    QStringList got;
    QObject::connect(&tray, &TrayPresenter::settings_requested, [&] { got << QStringLiteral("settings"); });
    QObject::connect(&tray, &TrayPresenter::toggle_requested, [&] { got << QStringLiteral("toggle"); });
    QObject::connect(&tray, &TrayPresenter::quit_requested, [&] { got << QStringLiteral("quit"); });
    const auto menu = tray.icon().contextMenu()->actions();
    menu[0]->trigger();
    menu[1]->trigger();
    menu[3]->trigger();
    emit tray.icon().activated(QSystemTrayIcon::Trigger);
    emit tray.icon().activated(QSystemTrayIcon::DoubleClick);
    emit tray.icon().activated(QSystemTrayIcon::Context);
    EXPECT_EQ(got, (QStringList{QStringLiteral("settings"), QStringLiteral("toggle"), QStringLiteral("quit"),
                                QStringLiteral("settings")}));
}

} // namespace
} // namespace sayquill
