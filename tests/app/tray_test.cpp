// SPDX-License-Identifier: MIT
// The tray icon's picture, colours, tooltip and menu, on the presenter alone (no sound server, no worker).
#include "app/log.h"
#include "app/recent_texts.h"
#include "app/tray.h"

#include <QAction>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>
#include <vector>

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
    const std::vector<Case> cases = {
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
    ASSERT_EQ(menu.size(), 5);
    EXPECT_EQ(menu[0]->text(), QStringLiteral("Настройки"));
    EXPECT_EQ(menu[2]->text(), QStringLiteral("Последние тексты"));
    EXPECT_TRUE(menu[3]->isSeparator());
    EXPECT_EQ(menu[4]->text(), QStringLiteral("Выход"));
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
    menu[4]->trigger();
    emit tray.icon().activated(QSystemTrayIcon::Trigger);
    emit tray.icon().activated(QSystemTrayIcon::DoubleClick);
    emit tray.icon().activated(QSystemTrayIcon::Context);
    EXPECT_EQ(got, (QStringList{QStringLiteral("settings"), QStringLiteral("toggle"), QStringLiteral("quit"),
                                QStringLiteral("settings")}));
}

TEST(RecentTexts, LabelsShowTheFirstFortyCharactersOnOneLine) {
    struct Case {
        const char* text;
        const char* label;
    };
    const std::vector<Case> cases = {
        {"Короткий текст", "Короткий текст"},
        {"Ровно сорок знаков: 0123456789abcdefghij", "Ровно сорок знаков: 0123456789abcdefghij"},
        {"Сорок один знак здесь: 0123456789abcdefgh", "Сорок один знак здесь: 0123456789abcdefg…"},
        {"Первая строка\nвторая\r\nтретья\rчетвёртая", "Первая строка вторая третья четвёртая"},
        {"\n\nПосле пустых строк", "  После пустых строк"},
        // Forty characters, not forty UTF-16 units: the emoji (two units) is one and is not split.
        {"😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀…"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(recent_label(QString::fromUtf8(k.text)), QString::fromUtf8(k.label)) << k.text;
    }
}

TEST(RecentTexts, TheLastTenNewestFirstEachOnce) {
    int changes = 0;
    RecentTexts recent([&] { ++changes; });
    for (int i = 1; i <= 12; ++i) {
        recent.remember(QStringLiteral("текст %1").arg(i));
    }
    ASSERT_EQ(recent.texts().size(), 10U);
    EXPECT_EQ(recent.texts().front(), QStringLiteral("текст 12"));
    EXPECT_EQ(recent.texts().back(), QStringLiteral("текст 3"));
    // Delivered again: it moves to the front instead of showing twice.
    recent.remember(QStringLiteral("текст 5"));
    ASSERT_EQ(recent.texts().size(), 10U);
    EXPECT_EQ(recent.texts()[0], QStringLiteral("текст 5"));
    EXPECT_EQ(recent.texts()[1], QStringLiteral("текст 12"));
    EXPECT_EQ(std::count(recent.texts().begin(), recent.texts().end(), QStringLiteral("текст 5")), 1);
    recent.remember(QString());
    EXPECT_EQ(changes, 13) << "an empty text is not kept";
}

TEST(RecentTexts, TheSubmenuIsDisabledWhileEmptyAndReportsTheWholeText) {
    TrayPresenter tray;
    QAction& recent = tray.recent_action();
    EXPECT_FALSE(recent.isEnabled());
    ASSERT_NE(recent.menu(), nullptr);
    EXPECT_TRUE(recent.menu()->actions().isEmpty());

    const QString long_text =
        QStringLiteral("Том & Джерри: очень длинный текст, длиннее сорока знаков\nи в две строки");
    tray.show_recent({long_text, QStringLiteral("второй")});
    EXPECT_TRUE(recent.isEnabled());
    const auto items = recent.menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), QStringLiteral("Том && Джерри: очень длинный текст, длинн…"))
        << "an ampersand shows as itself, not as a shortcut mark";
    EXPECT_EQ(items[1]->text(), QStringLiteral("второй"));
    QStringList chosen;
    QObject::connect(&tray, &TrayPresenter::recent_chosen, [&](const QString& t) { chosen << t; });
    items[0]->trigger();
    items[1]->trigger();
    EXPECT_EQ(chosen, (QStringList{long_text, QStringLiteral("второй")}));

    tray.show_recent({});
    EXPECT_FALSE(recent.isEnabled());
    EXPECT_TRUE(recent.menu()->actions().isEmpty());
}

} // namespace
} // namespace sayquill
