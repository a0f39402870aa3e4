// SPDX-License-Identifier: MIT
// Text delivery as on GNOME, whose compositor offers programs neither a virtual keyboard nor data-control: the
// application's own road (request_desktop_permissions, the system injector and clipboard, inserter::deliver)
// against the fake RemoteDesktop portal on a private bus. Only the fake stands for GNOME here: mutter's portal
// would show a dialog that needs a person.
#include "inserter/inserter.h"
#include "platform/desktop_session.h"
#include "platform/wayland/portal_remote_desktop.h"
#include "support/fake_remote_desktop.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sayquill::inserter {
namespace {

using platform::portal::SessionState;

const QString TEXT = QStringLiteral("Привет, мир 😀");
const std::string USER_CLIPBOARD = R"({"text/plain;charset=utf-8": "что было до", "text/html": "<b>что</b>"})";
// The paste chord by the keys' places: Control, V down and up, Control up.
const QJsonArray PASTE_KEYS{QJsonArray{29, 1}, QJsonArray{47, 1}, QJsonArray{47, 0}, QJsonArray{29, 0}};

class InserterPortal : public testing::Test {
  protected:
    // The process's session holds this fixture's token store: it must not outlive it.
    void TearDown() override { delete platform::portal::remote_desktop(); }
    void start_fake(const std::string& config = "{}") {
        fake = std::make_unique<test::FakeRemoteDesktop>(dir.filePath(QStringLiteral("portal.json")).toStdString(),
                                                         config);
    }
    // The application's start: asks for the session and returns before the answer.
    void request() {
        platform::request_desktop_permissions(
            {[this] { return token; }, [this](const std::string& t) { token = t; }},
            [this](const std::string& line) { logged << QString::fromStdString(line); });
    }
    static SessionState state() {
        const platform::portal::RemoteDesktop* rd = platform::portal::remote_desktop();
        return rd != nullptr ? rd->state() : SessionState::Off;
    }
    static bool settled() {
        return QTest::qWaitFor([] { return state() != SessionState::Starting; }, 10000);
    }
    bool deliver_text() {
        notices.clear();
        return deliver(
            system_injector(), TEXT, [this](const QString& line) { logged << line; },
            [this](const QString& n) { notices << n; });
    }
    // Waits until the fake read `count` selections that the session set, every format of each; the last of them.
    QJsonObject selection(qsizetype count) {
        QJsonArray all;
        const bool ok = QTest::qWaitFor(
            [&] {
                all = fake->state()[QStringLiteral("selections")].toArray();
                return all.size() >= count;
            },
            5000);
        return ok ? all[count - 1].toObject() : QJsonObject();
    }
    [[nodiscard]] QString log_text() const { return logged.join(QLatin1Char('\n')); }

    QTemporaryDir dir;
    std::unique_ptr<test::FakeRemoteDesktop> fake;
    std::optional<std::string> token;
    QStringList logged;
    QStringList notices;
};

// The whole delivery: the text on the portal's clipboard, one paste chord, the window reads the text, and every
// format of the user's clipboard comes back. The next start skips the dialog.
TEST_F(InserterPortal, DeliversByThePortalsClipboardAndChordAndRestoresTheClipboard) {
    start_fake();
    fake->set_user_clipboard(USER_CLIPBOARD);
    request();
    ASSERT_TRUE(settled());
    ASSERT_EQ(state(), SessionState::Ready) << log_text().toStdString();
    EXPECT_EQ(platform::session_paths(), "Wayland (GNOME): RemoteDesktop, буфер обмена портала, команды");

    ASSERT_TRUE(deliver_text()) << log_text().toStdString();
    EXPECT_TRUE(notices.isEmpty()) << notices.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(logged.contains(QStringLiteral("pasted %1 chars").arg(TEXT.toUcs4().size())))
        << log_text().toStdString();
    const QJsonObject seen = fake->state();
    EXPECT_EQ(seen[QStringLiteral("keys")].toArray(), PASTE_KEYS);
    EXPECT_EQ(seen[QStringLiteral("pasted")].toArray(), QJsonArray{TEXT}) << "the window got no text by the chord";
    const QJsonObject ours = selection(1);
    EXPECT_EQ(ours[QStringLiteral("text/plain;charset=utf-8")].toString(), TEXT);
    EXPECT_EQ(ours[QStringLiteral("UTF8_STRING")].toString(), TEXT);
    const QJsonObject restored = selection(2);
    EXPECT_EQ(restored, QJsonDocument::fromJson(QByteArray::fromStdString(USER_CLIPBOARD)).object());
    for (const QString& line : logged) {
        EXPECT_FALSE(line.contains(QStringLiteral("мир")) || line.contains(QStringLiteral("что"))) << "text logged";
    }

    // The next start of the program: the token it kept lets the session start without asking.
    ASSERT_TRUE(token);
    request();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), SessionState::Ready);
    EXPECT_EQ(fake->state()[QStringLiteral("dialogs")].toInt(), 1);
}

// A delivery before the person answered the dialog, or after a refusal: GNOME then has no clipboard a program
// may set either (the portal's belongs to the session), so the text is lost and the notice says so; once
// granted, the text goes through.
TEST_F(InserterPortal, BeforeTheGrantAndAfterARefusalTheFallbackTellsTheUser) {
    start_fake(R"({"dialog_ms": 2500})");
    QElapsedTimer clock;
    clock.start();
    request();
    EXPECT_LT(clock.elapsed(), 1000) << "the start waited for the dialog";
    ASSERT_EQ(state(), SessionState::Starting);
    EXPECT_EQ(platform::session_paths(), "Wayland (GNOME): RemoteDesktop, буфер обмена портала, команды");
    EXPECT_FALSE(deliver_text());
    EXPECT_EQ(notices, QStringList{undelivered_notice()});
    ASSERT_TRUE(settled());
    ASSERT_TRUE(deliver_text()) << log_text().toStdString();

    fake->configure(R"({"start_answer": 1, "dialog_ms": 0})");
    token.reset();
    logged.clear();
    request();
    ASSERT_TRUE(settled());
    EXPECT_EQ(state(), SessionState::Refused);
    EXPECT_TRUE(logged.contains(QStringLiteral("PortalError: RemoteDesktop Start: cancelled by the user")));
    EXPECT_EQ(platform::session_paths(), "Wayland (GNOME): без ввода текста, без доступа к буферу обмена, команды");
    EXPECT_FALSE(deliver_text());
    EXPECT_EQ(notices, QStringList{undelivered_notice()});
    EXPECT_EQ(fake->state()[QStringLiteral("keys")].toArray(), PASTE_KEYS) << "keys sent without a session";
}

// The clipboard alone: the session holds the text, the chord is refused, the user is told to paste it.
TEST_F(InserterPortal, ARefusedChordLeavesTheTextOnTheClipboardWithItsNotice) {
    start_fake(R"({"refuse_keys": true})");
    request();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(deliver_text());
    EXPECT_EQ(notices, QStringList{clipboard_notice()});
    EXPECT_EQ(selection(1)[QStringLiteral("text/plain;charset=utf-8")].toString(), TEXT);
    EXPECT_TRUE(log_text().contains(QStringLiteral("PortalError: RemoteDesktop NotifyKeyboardKeycode: ")))
        << log_text().toStdString();
}

// The portal goes away mid-session: deliveries fall back with the notice; when it is back, typing resumes by
// itself, without the dialog.
TEST_F(InserterPortal, APortalThatVanishesMidSessionFallsBackAndComesBack) {
    start_fake();
    request();
    ASSERT_TRUE(settled());
    fake->stop();
    ASSERT_TRUE(QTest::qWaitFor([] { return state() == SessionState::Lost; }, 5000));
    EXPECT_FALSE(deliver_text());
    EXPECT_EQ(notices, QStringList{undelivered_notice()});
    EXPECT_EQ(platform::session_paths(), "Wayland (GNOME): нет связи с композитором");

    start_fake();
    ASSERT_TRUE(QTest::qWaitFor([] { return state() == SessionState::Ready; }, 10000)) << log_text().toStdString();
    EXPECT_EQ(fake->state()[QStringLiteral("dialogs")].toInt(), 0);
    ASSERT_TRUE(deliver_text()) << log_text().toStdString();
    EXPECT_EQ(fake->state()[QStringLiteral("pasted")].toArray(), QJsonArray{TEXT});
}

// Without a portal there is nothing to type with and no clipboard to set.
TEST_F(InserterPortal, WithoutAPortalTheStartSaysSoAndTheNoticeTellsTheUser) {
    start_fake(R"({"remote_desktop_version": 0, "clipboard_version": 0})");
    request();
    EXPECT_EQ(logged, QStringList{QStringLiteral(
                          "PortalError: no RemoteDesktop portal on the session bus - texts stay on the clipboard")});
    EXPECT_EQ(platform::session_paths(), "Wayland (GNOME): нет связи с композитором");
    EXPECT_FALSE(deliver_text());
    EXPECT_EQ(notices, QStringList{undelivered_notice()});
}

} // namespace
} // namespace sayquill::inserter
