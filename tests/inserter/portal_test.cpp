// SPDX-License-Identifier: MIT
// The desktop portal's client against the fake portal of the tests on a private bus: a Request's answer awaited
// without a race and with a time limit, the RemoteDesktop session (the dialog once, the restore token kept and
// used, a refusal, the portal leaving and coming back), and which Wayland road is chosen from what is offered.
#include "platform/linux_backends.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_remote_desktop.h"
#include "support/fake_remote_desktop.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sayquill::platform {
namespace {

using portal::SessionState;

/// The restore token's store as the application has it, in memory.
struct Tokens {
    std::optional<std::string> kept;
    int writes = 0;
    PermissionStore store() {
        return {[this] { return kept; },
                [this](const std::string& token) {
                    kept = token;
                    ++writes;
                }};
    }
};

class Portal : public testing::Test {
  protected:
    void start_fake(const std::string& config = "{}") {
        fake = std::make_unique<test::FakeRemoteDesktop>(state_file(), config);
    }
    [[nodiscard]] std::string state_file() const { return dir.filePath(QStringLiteral("portal.json")).toStdString(); }
    std::unique_ptr<portal::RemoteDesktop> session(bool with_clipboard = true) {
        return std::make_unique<portal::RemoteDesktop>(
            QDBusConnection::sessionBus(), tokens.store(), [this](const std::string& line) { logged.push_back(line); },
            with_clipboard);
    }
    // The calls of `method` the fake saw, with their options.
    [[nodiscard]] std::vector<QJsonObject> calls(const QString& method) const {
        std::vector<QJsonObject> found;
        for (const QJsonValue call : fake->state()[QStringLiteral("calls")].toArray()) {
            if (call[QStringLiteral("method")].toString() == method) {
                found.push_back(call[QStringLiteral("args")].toObject());
            }
        }
        return found;
    }
    [[nodiscard]] int dialogs() const { return fake->state()[QStringLiteral("dialogs")].toInt(); }
    static bool ready(const portal::RemoteDesktop& rd) {
        return QTest::qWaitFor([&] { return rd.state() != SessionState::Starting; }, 10000) &&
               rd.state() == SessionState::Ready;
    }
    [[nodiscard]] bool logged_line(const std::string& line) const {
        return std::find(logged.begin(), logged.end(), line) != logged.end();
    }

    QTemporaryDir dir;
    std::unique_ptr<test::FakeRemoteDesktop> fake;
    Tokens tokens;
    std::vector<std::string> logged;
};

// The portal may answer before its reply to the method is read (a fast backend): the answer is not lost.
TEST_F(Portal, CallGetsTheAnswerWhetherItCameBeforeOrAfterTheReply) {
    start_fake();
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "answer before the reply" : "answer after the reply");
        fake->configure(early ? R"({"respond_early": true})" : R"({"respond_early": false})");
        const portal::Response answer = portal::call_and_wait(
            QDBusConnection::sessionBus(), portal::REMOTE_DESKTOP, QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), portal::new_token()}}, 5000);
        EXPECT_TRUE(answer.ok()) << answer.error.toStdString();
        EXPECT_TRUE(answer.results.value(QStringLiteral("session_handle"))
                        .toString()
                        .startsWith(QStringLiteral("/org/freedesktop/portal/desktop/session/")));
    }
    EXPECT_EQ(portal::version(QDBusConnection::sessionBus(), portal::REMOTE_DESKTOP), 2U);
}

TEST_F(Portal, CallWithoutAnAnswerEndsAtItsTimeLimit) {
    start_fake(R"({"silent": ["CreateSession"]})");
    QElapsedTimer clock;
    clock.start();
    const portal::Response answer =
        portal::call_and_wait(QDBusConnection::sessionBus(), portal::REMOTE_DESKTOP, QStringLiteral("CreateSession"),
                              {}, {{QStringLiteral("session_handle_token"), portal::new_token()}}, 700);
    EXPECT_EQ(answer.code, 2U);
    EXPECT_EQ(answer.error, QStringLiteral("no answer to CreateSession in time"));
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_LT(clock.elapsed(), 3000);
}

TEST_F(Portal, CallWithoutAPortalOnTheBusFailsAtOnce) {
    QElapsedTimer clock;
    clock.start();
    const portal::Response answer = portal::call_and_wait(QDBusConnection::sessionBus(), portal::REMOTE_DESKTOP,
                                                          QStringLiteral("CreateSession"), {}, {}, 5000);
    EXPECT_EQ(answer.code, 2U);
    EXPECT_TRUE(answer.error.startsWith(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")))
        << answer.error.toStdString();
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(portal::version(QDBusConnection::sessionBus(), portal::REMOTE_DESKTOP), 0U);
    EXPECT_EQ(portal::remote_desktop_offer(QDBusConnection::sessionBus()).remote_desktop, 0U);
}

// The person is asked once: the token of the first start makes the next start (a new process, the same store)
// skip the dialog, and each start keeps the new token, since a token serves once.
TEST_F(Portal, TheDialogComesOnceAndTheTokenServesTheNextStart) {
    start_fake();
    {
        const auto first = session();
        first->start();
        ASSERT_TRUE(ready(*first)) << (logged.empty() ? "" : logged.back());
        EXPECT_TRUE(first->clipboard_enabled());
    }
    EXPECT_EQ(dialogs(), 1);
    ASSERT_TRUE(tokens.kept);
    const std::string first_token = *tokens.kept;
    EXPECT_TRUE(logged_line("RemoteDesktop session started: keyboard, clipboard"));

    const auto second = session();
    second->start();
    ASSERT_TRUE(ready(*second));
    EXPECT_EQ(dialogs(), 1) << "the second start asked the person again";
    const std::vector<QJsonObject> selected = calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(selected.size(), 2U);
    EXPECT_EQ(selected[0][QStringLiteral("types")].toInt(), 1) << "the keyboard alone";
    EXPECT_EQ(selected[0][QStringLiteral("persist_mode")].toInt(), 2);
    EXPECT_FALSE(selected[0].contains(QStringLiteral("restore_token")));
    EXPECT_EQ(selected[1][QStringLiteral("restore_token")].toString().toStdString(), first_token);
    EXPECT_EQ(tokens.writes, 2);
    EXPECT_NE(*tokens.kept, first_token);
    EXPECT_EQ(calls(QStringLiteral("RequestClipboard")).size(), 2U);
    EXPECT_EQ(calls(QStringLiteral("Close")).size(), 1U) << "the first session was not closed";
}

// Version 1 keeps nothing: no persistence is asked for, and no token is kept.
TEST_F(Portal, APortalWithoutPersistenceGetsNoTokenAsked) {
    start_fake(R"({"remote_desktop_version": 1})");
    const auto rd = session(false);
    rd->start();
    ASSERT_TRUE(ready(*rd));
    const std::vector<QJsonObject> selected = calls(QStringLiteral("SelectDevices"));
    ASSERT_EQ(selected.size(), 1U);
    EXPECT_FALSE(selected[0].contains(QStringLiteral("persist_mode")));
    EXPECT_FALSE(tokens.kept);
    EXPECT_TRUE(calls(QStringLiteral("RequestClipboard")).empty()) << "the compositor's clipboard serves";
    EXPECT_FALSE(rd->clipboard_enabled());
}

// The start returns at once while the person looks at the dialog; keys wait for the grant.
TEST_F(Portal, TheStartNeverWaitsForTheDialog) {
    start_fake(R"({"dialog_ms": 3000})");
    const auto rd = session();
    QElapsedTimer clock;
    clock.start();
    rd->start();
    EXPECT_LT(clock.elapsed(), 500);
    EXPECT_EQ(rd->state(), SessionState::Starting);
    EXPECT_FALSE(rd->keys({{29, true}, {29, false}}));
    EXPECT_FALSE(rd->set_selection(text_clipboard("x")));
    ASSERT_TRUE(ready(*rd));
    EXPECT_GE(clock.elapsed(), 3000);
    EXPECT_TRUE(rd->keys({{29, true}, {29, false}}));
    EXPECT_EQ(fake->state()[QStringLiteral("keys")].toArray(), QJsonArray({QJsonArray{29, 1}, QJsonArray{29, 0}}));
}

TEST_F(Portal, ARefusalIsLoggedAndKeepsNoToken) {
    const std::vector<std::pair<int, std::string>> answers = {
        {1, "PortalError: RemoteDesktop Start: cancelled by the user"},
        {2, "PortalError: RemoteDesktop Start: refused by the desktop"},
    };
    start_fake();
    for (const auto& [code, line] : answers) {
        SCOPED_TRACE(line);
        fake->configure(R"({"start_answer": )" + std::to_string(code) + "}");
        logged.clear();
        const auto rd = session();
        rd->start();
        EXPECT_FALSE(ready(*rd));
        EXPECT_EQ(rd->state(), SessionState::Refused);
        EXPECT_EQ(logged, std::vector<std::string>{line});
        EXPECT_FALSE(rd->keys({{29, true}, {29, false}}));
        EXPECT_FALSE(tokens.kept);
    }
    EXPECT_TRUE(fake->state()[QStringLiteral("keys")].toArray().isEmpty());
    EXPECT_TRUE(fake->state()[QStringLiteral("sessions")].toArray().isEmpty()) << "a refused session left open";
}

// The portal crashes or restarts: the session is lost, and when the portal is back it starts again with the
// token, without the dialog. A session the desktop itself ended stays ended.
TEST_F(Portal, APortalThatLeavesAndComesBackGetsTheSessionAgain) {
    start_fake();
    const auto rd = session();
    rd->start();
    ASSERT_TRUE(ready(*rd));
    fake->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rd->state() == SessionState::Lost; }, 5000));
    EXPECT_TRUE(logged_line("PortalError: the desktop portal left the session bus"));
    EXPECT_FALSE(rd->keys({{29, true}, {29, false}}));

    start_fake();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rd->state() == SessionState::Ready; }, 10000));
    EXPECT_EQ(dialogs(), 0) << "the portal that came back asked the person";
    EXPECT_TRUE(rd->keys({{29, true}, {29, false}}));

    fake->end_sessions();
    ASSERT_TRUE(QTest::qWaitFor([&] { return rd->state() == SessionState::Lost; }, 5000));
    EXPECT_TRUE(logged_line("PortalError: the desktop ended the RemoteDesktop session"));
    fake->stop();
    start_fake();
    QTest::qWait(500);
    EXPECT_EQ(rd->state(), SessionState::Lost) << "a session the desktop ended came back by itself";
}

// The portal need not say which formats the clipboard holds: then the text is read by its names, and a clipboard
// that gave none of them counts as unread, so that putting it back can never empty it.
TEST_F(Portal, WithoutTheListOfFormatsTheTextIsReadAndNothingIsNotEmpty) {
    start_fake(R"({"announce_owner": false})");
    fake->set_user_clipboard(R"({"text/plain;charset=utf-8": "что было до", "image/png": "PNG"})");
    const auto rd = session();
    rd->start();
    ASSERT_TRUE(ready(*rd));
    EXPECT_EQ(rd->selection(), std::optional(ClipboardContent{{"text/plain;charset=utf-8", "что было до"}}));
    fake->set_user_clipboard(R"({"image/png": "PNG"})");
    EXPECT_EQ(rd->selection(), std::nullopt);

    // Told, every format is read, and an empty list is an empty clipboard.
    fake->configure(R"({"announce_owner": true})");
    fake->set_user_clipboard(R"({"text/html": "<b>что</b>", "image/png": "PNG"})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rd->selection().value_or(ClipboardContent{}).size() == 2; }, 5000));
    EXPECT_EQ(rd->selection(), std::optional(ClipboardContent{{"image/png", "PNG"}, {"text/html", "<b>что</b>"}}));
    fake->set_user_clipboard("{}");
    ASSERT_TRUE(QTest::qWaitFor([&] { return rd->selection() == std::optional(ClipboardContent{}); }, 5000));
}

// The compositor's own ways first; the portal only where they are missing, its clipboard only with its session.
TEST(WaylandPaths, TheCompositorsWaysComeFirstAndThePortalFillsIn) {
    using T = WaylandTyping;
    using C = WaylandClipboard;
    struct Case {
        const char* name;
        WaylandOffers offers;
        WaylandPaths paths;
        const char* described;
    };
    const std::vector<Case> cases = {
        {"wlroots",
         {true, true, true, true},
         {T::VirtualKeyboard, C::DataControl},
         "Wayland (X): виртуальная клавиатура, data-control, команды"},
        {"KDE: no virtual keyboard, data-control",
         {false, true, true, true},
         {T::RemoteDesktop, C::DataControl},
         "Wayland (X): RemoteDesktop, data-control, команды"},
        {"GNOME: the portal with its clipboard",
         {false, false, true, true},
         {T::RemoteDesktop, C::Portal},
         "Wayland (X): RemoteDesktop, буфер обмена портала, команды"},
        {"a portal without a clipboard",
         {false, false, true, false},
         {T::RemoteDesktop, C::None},
         "Wayland (X): RemoteDesktop, без доступа к буферу обмена, команды"},
        {"no portal",
         {false, false, false, false},
         {T::None, C::None},
         "Wayland (X): без ввода текста, без доступа к буферу обмена, команды"},
        {"the portal refused on GNOME",
         {false, false, false, true},
         {T::None, C::None},
         "Wayland (X): без ввода текста, без доступа к буферу обмена, команды"},
        {"the portal refused on KDE",
         {false, true, false, false},
         {T::None, C::DataControl},
         "Wayland (X): без ввода текста, data-control, команды"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_wayland_paths(c.offers), c.paths);
        EXPECT_EQ(describe_wayland_paths("X", c.paths, false), c.described);
    }
}

} // namespace
} // namespace sayquill::platform
