// SPDX-License-Identifier: MIT
// The hotkeys on a Wayland desktop whose GlobalShortcuts portal holds the shortcuts, against the portal of
// support/fake_shortcuts_portal.py on a private session bus: what KWin cannot show here (the release, another
// session's signals, a second registration, a refusal).
#include "platform/desktop_session.h"
#include "shortcuts/hotkeys.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/text.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace sayquill {
namespace {

using namespace std::chrono_literals;
using test::q;

constexpr int WAIT_MS = 10'000;

/// A session bus of this test program alone, in the environment before Qt first opens the session bus. It starts
/// no services: the system's own portal must not answer in place of the fake one.
class PortalDesktop final : public testing::Environment {
  public:
    void SetUp() override {
        daemon_ = std::make_unique<test::PrivateBus>();
        bus_ = std::make_unique<test::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", daemon_->address());
        // A Wayland session whose compositor is never reached: only the shortcuts are asked for.
        display_ = std::make_unique<test::ScopedEnv>("WAYLAND_DISPLAY", "sayquill-no-compositor");
        session_ = std::make_unique<test::ScopedEnv>("XDG_SESSION_TYPE", "wayland");
    }
    void TearDown() override {
        session_.reset();
        display_.reset();
        bus_.reset();
        daemon_.reset();
    }

  private:
    std::unique_ptr<test::PrivateBus> daemon_;
    std::unique_ptr<test::ScopedEnv> bus_;
    std::unique_ptr<test::ScopedEnv> display_;
    std::unique_ptr<test::ScopedEnv> session_;
};

[[maybe_unused]] testing::Environment* const BUS = testing::AddGlobalTestEnvironment(new PortalDesktop);

/// The fake portal, started with `args`, and its test interface.
class FakePortal final {
  public:
    explicit FakePortal(const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{SAYQUILL_DBUS_PYTHON, SAYQUILL_FAKE_PORTAL};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<test::Process>(argv, std::map<std::string, std::string>{}, true);
        ready = process_->read_line(20s) == std::optional<std::string>("ready");
    }

    /// Every call it received, in order.
    [[nodiscard]] QJsonArray calls() const {
        const QDBusReply<QString> reply = _control().call(QStringLiteral("Calls"));
        return QJsonDocument::fromJson(reply.value().toUtf8()).array();
    }
    /// The calls of `method`.
    [[nodiscard]] QJsonArray calls(const QString& method) const {
        QJsonArray out;
        for (const QJsonValue call : calls()) {
            if (call[QStringLiteral("method")].toString() == method) {
                out.append(call);
            }
        }
        return out;
    }
    [[nodiscard]] QStringList sessions() const {
        const QDBusReply<QStringList> reply = _control().call(QStringLiteral("Sessions"));
        return reply.value();
    }
    /// Activated or Deactivated of `id` for `session` (empty: the newest open one).
    void fire(const QString& member, const QString& id, const QString& session = {}) const {
        (void)_control().call(QStringLiteral("Fire"), member, session, id);
    }
    void end() { process_.reset(); }

    bool ready = false;

  private:
    static QDBusInterface _control() {
        return {QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.sayquill.test.FakePortal"), QDBusConnection::sessionBus()};
    }
    std::unique_ptr<test::Process> process_;
};

Bindings bindings() {
    return {{q("dictate"), Shortcut::keys(q("f9"), {q("ctrl"), q("alt")})},
            {q("submit"), Shortcut::mouse(q("x1"))},
            {q("cancel"), Shortcut::keys(q("esc"))},
            {q("enabled"), Shortcut()},
            {q("mode:0"), Shortcut::keys(q("1"), {q("win")})}};
}

/// A hotkey manager with the portal's hooks, recording what it passes on.
struct Hotkeys {
    explicit Hotkeys(Bindings b = bindings())
        : manager(
              std::move(b), [this](const QString& action) { actions.append(action); },
              [this](const QString& line) { log.append(line); },
              [](const QString& action) { return QStringLiteral("Действие %1").arg(action); },
              [this](const QString& message) { notices.append(message); }) {}
    QStringList actions;
    QStringList log;
    QStringList notices;
    HotkeyManager manager;
};

/// Waits until the portal has seen `count` calls of `method`.
bool wait_calls(const FakePortal& portal, const QString& method, qsizetype count) {
    return QTest::qWaitFor([&] { return portal.calls(method).size() >= count; }, WAIT_MS);
}

/// "id=trigger" of each registered shortcut ("submit=" without one), and their descriptions.
QStringList triggers(const QJsonValue& call) {
    QStringList out;
    for (const QJsonValue shortcut : call[QStringLiteral("shortcuts")].toArray()) {
        out.append(shortcut[QStringLiteral("id")].toString() + QLatin1Char('=') +
                   shortcut[QStringLiteral("preferred_trigger")].toString());
        EXPECT_EQ(shortcut[QStringLiteral("description")].toString(),
                  QStringLiteral("Действие ") + shortcut[QStringLiteral("id")].toString());
    }
    return out;
}

// Every action goes to the portal with its keys as the preferred trigger (a mouse button has none); the signals of
// our session become presses and releases, honouring the on/off switch as the keys do, and another session's
// signals (KDE 5.27 sends them to every client) do nothing.
TEST(HotkeysPortal, RegistersEveryActionAndHearsOnlyItsOwnSession) {
    FakePortal portal;
    ASSERT_TRUE(portal.ready);
    Hotkeys hotkeys;
    hotkeys.manager.start();
    ASSERT_TRUE(wait_calls(portal, QStringLiteral("BindShortcuts"), 1)) << "calls: " << portal.calls().size();
    const QStringList expected{q("dictate=CTRL+ALT+F9"), q("submit="), q("cancel=Escape"), q("enabled="),
                               q("mode:0=LOGO+1")};
    const QJsonArray created = portal.calls(QStringLiteral("CreateSession"));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(triggers(created[0]), expected) << "in CreateSession, which KDE 5.27 binds without a dialog";
    const QJsonValue bound = portal.calls(QStringLiteral("BindShortcuts"))[0];
    EXPECT_EQ(triggers(bound), expected);
    EXPECT_EQ(bound[QStringLiteral("session")], created[0][QStringLiteral("session")]);
    EXPECT_TRUE(portal.calls(QStringLiteral("Register")).isEmpty()) << "no registry, no registration (Debian 12)";
    EXPECT_FALSE(platform::shortcuts_by_command());

    struct Step {
        const char* member;
        const char* id;
        bool ours;
        const char* gives; // nullptr: nothing
    };
    const std::vector<Step> steps{
        {"Activated", "dictate", true, "dictate"},
        {"Deactivated", "dictate", true, "release:dictate"},
        {"Deactivated", "dictate", true, nullptr}, // no second release
        {"Activated", "cancel", false, nullptr},   // another program's session
        {"Deactivated", "cancel", false, nullptr},
        {"Activated", "mode:0", true, "mode:0"},
        {"Activated", "mode:7", true, nullptr}, // not bound (an earlier registration's)
        {"Deactivated", "mode:0", true, "release:mode:0"},
    };
    const QString foreign = QStringLiteral("/org/freedesktop/portal/desktop/session/1_999/sayquill_1");
    QStringList want;
    for (const Step& step : steps) {
        portal.fire(q(step.member), q(step.id), step.ours ? QString() : foreign);
        if (step.gives != nullptr) {
            want.append(q(step.gives));
        }
    }
    // A last press of ours: once it is in, everything fired before it has been handled.
    portal.fire(q("Activated"), q("cancel"));
    want.append(q("cancel"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return hotkeys.actions.size() >= want.size(); }, WAIT_MS));
    EXPECT_EQ(hotkeys.actions, want);

    hotkeys.actions.clear();
    hotkeys.manager.set_enabled(false);
    portal.fire(q("Activated"), q("dictate"));
    portal.fire(q("Activated"), q("enabled"));
    portal.fire(q("Deactivated"), q("enabled"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return hotkeys.actions.size() >= 2; }, WAIT_MS));
    EXPECT_EQ(hotkeys.actions, (QStringList{q("enabled"), q("release:enabled")})) << "switched off, only the switch";
    EXPECT_TRUE(hotkeys.notices.isEmpty()) << hotkeys.notices.join(QLatin1Char('|')).toStdString();
}

// Shortcuts changed on the settings page reach the desktop in a session of their own, the old one closed first and
// its signals no longer heard; the same bindings again change nothing.
TEST(HotkeysPortal, ChangedBindingsAreRegisteredAgain) {
    FakePortal portal;
    ASSERT_TRUE(portal.ready);
    Hotkeys hotkeys;
    hotkeys.manager.start();
    ASSERT_TRUE(wait_calls(portal, QStringLiteral("BindShortcuts"), 1));
    const QString first = portal.calls(QStringLiteral("CreateSession"))[0][QStringLiteral("session")].toString();

    Bindings changed = bindings();
    changed[0].second = Shortcut::keys(q("d"), {q("ctrl"), q("shift")});
    changed.pop_back();
    hotkeys.manager.update(changed);
    ASSERT_TRUE(wait_calls(portal, QStringLiteral("BindShortcuts"), 2));
    const QJsonArray closed = portal.calls(QStringLiteral("Close"));
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed[0][QStringLiteral("session")].toString(), first);
    EXPECT_NE(portal.calls(QStringLiteral("CreateSession"))[1][QStringLiteral("session")].toString(), first);
    EXPECT_EQ(triggers(portal.calls(QStringLiteral("BindShortcuts"))[1]),
              (QStringList{q("dictate=CTRL+SHIFT+d"), q("submit="), q("cancel=Escape"), q("enabled=")}));
    EXPECT_EQ(portal.sessions().size(), 1);

    hotkeys.manager.update(changed);
    portal.fire(q("Activated"), q("cancel"), first);
    portal.fire(q("Activated"), q("dictate"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !hotkeys.actions.isEmpty(); }, WAIT_MS));
    EXPECT_EQ(hotkeys.actions, QStringList{q("dictate")}) << "heard in the new session";
    EXPECT_EQ(portal.calls(QStringLiteral("CreateSession")).size(), 2) << "the same bindings are not sent again";
}

// A portal that refuses (the user cancelled: code 1; any other failure: code 2), or that goes away, leaves the
// desktop's commands: the log says why as "{kind}: {message}", the user is told what to do, no session stays open.
TEST(HotkeysPortal, ARefusalFallsBackToTheCommandsWithANotice) {
    struct Case {
        std::vector<std::string> args;
        const char* logged;
    };
    const std::vector<Case> cases{
        {{"--refuse", "CreateSession=1"}, "PortalError: CreateSession: the user cancelled"},
        {{"--refuse", "CreateSession=2"}, "PortalError: CreateSession: the portal refused (code 2)"},
        {{"--refuse", "BindShortcuts=1"}, "PortalError: BindShortcuts: the user cancelled"},
        {{"--refuse", "BindShortcuts=2"}, "PortalError: BindShortcuts: the portal refused (code 2)"},
        {{}, "PortalError: the desktop portal's service ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakePortal portal(c.args);
        ASSERT_TRUE(portal.ready);
        Hotkeys hotkeys;
        hotkeys.manager.start();
        if (c.args.empty()) {
            ASSERT_TRUE(wait_calls(portal, QStringLiteral("BindShortcuts"), 1));
            EXPECT_FALSE(platform::shortcuts_by_command());
            portal.end();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !hotkeys.notices.isEmpty(); }, WAIT_MS));
        EXPECT_EQ(hotkeys.log, QStringList{q(c.logged)});
        EXPECT_EQ(hotkeys.notices,
                  QStringList{q("Рабочий стол не принял сочетания клавиш Sayquill. Привяжите в его настройках "
                                "команды со страницы «Кнопки».")});
        EXPECT_TRUE(platform::shortcuts_by_command());
        if (!c.args.empty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return portal.sessions().isEmpty(); }, WAIT_MS))
                << "the refused session is closed";
        }
    }
}

// Where the portal has a registry of programs outside a sandbox, the program's id goes first, and a refused id
// falls back to the commands as a refused session does; where there is no portal at all, the commands serve
// without a word (that is the desktop's ordinary way then).
TEST(HotkeysPortal, RegistersItsIdWhereAskedAndWithoutAPortalUsesTheCommands) {
    {
        FakePortal portal({"--registry", "--refuse", "Register=2"});
        ASSERT_TRUE(portal.ready);
        Hotkeys hotkeys;
        hotkeys.manager.start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !hotkeys.notices.isEmpty(); }, WAIT_MS));
        EXPECT_EQ(hotkeys.log,
                  QStringList{q("PortalError: Register: org.freedesktop.portal.Error.NotAllowed: refused")});
        EXPECT_TRUE(portal.calls(QStringLiteral("CreateSession")).isEmpty());
        EXPECT_TRUE(platform::shortcuts_by_command());
    }
    {
        FakePortal portal({"--registry"});
        ASSERT_TRUE(portal.ready);
        Hotkeys hotkeys;
        hotkeys.manager.start();
        ASSERT_TRUE(wait_calls(portal, QStringLiteral("BindShortcuts"), 1));
        const QJsonArray calls = portal.calls();
        ASSERT_FALSE(calls.isEmpty());
        EXPECT_EQ(calls[0][QStringLiteral("method")].toString(), q("Register"));
        EXPECT_FALSE(calls[0][QStringLiteral("app_id")].toString().isEmpty());
    }
    Hotkeys hotkeys;
    hotkeys.manager.start();
    EXPECT_TRUE(platform::shortcuts_by_command());
    EXPECT_TRUE(hotkeys.notices.isEmpty());
    EXPECT_TRUE(hotkeys.log.isEmpty());
}

} // namespace
} // namespace sayquill
