// SPDX-License-Identifier: MIT
// SayquillApp on KDE Plasma's KWin: its shortcuts registered with the desktop's GlobalShortcuts portal, and the
// portal's Activated, as KDE's shortcut service sends it for a pressed shortcut, starting and stopping a dictation
// on the test session's microphone. (KWin 5.27 sends no Deactivated for an invoked shortcut: holding is tested
// against the fake portal of hotkeys_portal_test.)
#include "app/log.h"
#include "app/sayquill_app.h"
#include "audio/pulse_support.h"
#include "platform/desktop_session.h"
#include "support/desktop_environment.h"
#include "support/kwin_session.h"
#include "support/scoped_env.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace sayquill {
namespace {

constexpr int WAIT_MS = 30'000;

/// KWin and its bus, in this program's environment before Qt first opens the session bus.
using Desktop = test::DesktopEnvironment<test::KwinSession>;
[[maybe_unused]] const testing::Environment* const DESKTOP = testing::AddGlobalTestEnvironment(new Desktop);

/// How many lines of the log begin with `start` after their time stamp.
qsizetype log_count(const QString& start) {
    QFile file(log_path());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).count(QStringLiteral("  ") + start) : 0;
}

// A new user's shortcuts reach KDE through the portal with their keys, and a press starts a dictation, the next
// press stops it; keys recorded on the settings page reach KDE and are heard in the new session.
TEST(SayquillAppKwin, APortalShortcutStartsAndStopsADictation) {
    SAYQUILL_NEEDS_PULSE();
    ASSERT_TRUE(Desktop::session);
    test::KwinSession& kwin = *Desktop::session;
    QTemporaryDir dir;
    const test::ScopedEnv appdata("APPDATA", dir.path().toStdString());
    const test::ScopedEnv models("SAYQUILL_MODELS_DIR", SAYQUILL_WHISPER_FIXTURES);
    Config config;
    config.path = config_path();
    config.model = QStringLiteral(SAYQUILL_TINY_MODEL);
    config.device = QStringLiteral("cpu");
    config.sound_effects = false;
    config.duck_playback = false;
    config.shortcuts.at(0).second =
        Shortcut::keys(QStringLiteral("f9"), {QStringLiteral("ctrl"), QStringLiteral("alt")});
    AppOptions options;
    options.engine.executable = SAYQUILL_EXECUTABLE;
    SayquillApp app(config, options);
    QStringList notices;
    QObject::connect(&app.bridge(), &Bridge::notice, &app.bridge(),
                     [&](const QString& message) { notices.append(message); });

    ASSERT_TRUE(QTest::qWaitFor([&] { return !kwin.component_of("dictate").empty(); }, WAIT_MS))
        << "KDE holds no shortcut of ours";
    EXPECT_FALSE(platform::shortcuts_by_command());
    EXPECT_TRUE(QString::fromStdString(platform::session_paths()).endsWith(QStringLiteral(", GlobalShortcuts")))
        << platform::session_paths();

    const std::vector<std::vector<int>> keys{{(Qt::CTRL | Qt::ALT | Qt::Key_F9).toCombined()},
                                             {(Qt::CTRL | Qt::Key_F8).toCombined()}};
    for (std::size_t round = 0; round < keys.size(); ++round) {
        SCOPED_TRACE(round == 0 ? "as registered at start" : "registered again after a change");
        EXPECT_EQ(kwin.keys_of("dictate"), keys[round]) << "the keys of the settings, as KDE holds them";
        const qsizetype recorded = log_count(QStringLiteral("recorded "));
        ASSERT_TRUE(kwin.invoke_shortcut("dictate"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller().state() == DictationState::Recording; }, WAIT_MS));
        QTest::qWait(1500);
        ASSERT_TRUE(kwin.invoke_shortcut("dictate"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller().state() != DictationState::Recording; }, WAIT_MS));
        EXPECT_EQ(log_count(QStringLiteral("recorded ")), recorded + 1) << "the second press stopped the recording";
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller().state() == DictationState::Idle; }, 120'000));

        if (round > 0) {
            break;
        }
        // The page shows the keys with the portal's note and records Ctrl+F8 pressed in its window (KEY_F8).
        app.show_settings();
        ASSERT_NE(app.window(), nullptr);
        const auto labels = app.window()->findChildren<QLabel*>();
        const auto with_role = [&](const char* role) {
            return std::count_if(labels.begin(), labels.end(), [&](const QLabel* label) {
                return label->property("role").toString() == QLatin1String(role);
            });
        };
        EXPECT_EQ(with_role("portalNote"), 1);
        EXPECT_EQ(with_role("commandsNote"), 0);
        auto* button = app.window()->findChild<ShortcutButton*>(QStringLiteral("shortcut:dictate"));
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->isVisible());
        QTest::mouseClick(button->button, Qt::LeftButton);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F8, Qt::ControlModifier, 66 + 8, 0, 0);
        QApplication::sendEvent(button->button, &press);
        EXPECT_EQ(app.config().shortcuts.at(0).second, Shortcut::keys(QStringLiteral("f8"), {QStringLiteral("ctrl")}));
        // The new session is in force once KDE holds its shortcuts.
        ASSERT_TRUE(QTest::qWaitFor([&] { return kwin.keys_of("dictate") == keys[1]; }, WAIT_MS))
            << "KDE did not take the new keys";
    }
    EXPECT_FALSE(platform::shortcuts_by_command());
    for (const QString& notice : notices) {
        EXPECT_FALSE(notice.contains(QStringLiteral("сочетания"))) << notice.toStdString();
    }
}

} // namespace
} // namespace sayquill
