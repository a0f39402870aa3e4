// SPDX-License-Identifier: MIT
// Shortcuts that the desktop holds for us through the GlobalShortcuts portal (KDE Plasma 5.27+, GNOME 48+,
// Hyprland): one portal session with every action, its Activated and Deactivated signals as presses and releases.
#include "platform/input_hooks.h"
#include "platform/linux_backends.h"
#include "platform/wayland/portal.h"

#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QList>
#include <QObject>
#include <atomic>
#include <memory>
#include <utility>

namespace sayquill::platform::shortcuts_portal {

/// One entry of the portal's a(sa{sv}) list: the id and its "description" and "preferred_trigger".
struct Entry {
    QString id;
    QVariantMap properties;
};

inline QDBusArgument& operator<<(QDBusArgument& argument, const Entry& entry) {
    argument.beginStructure();
    argument << entry.id << entry.properties;
    argument.endStructure();
    return argument;
}

inline const QDBusArgument& operator>>(const QDBusArgument& argument, Entry& entry) {
    argument.beginStructure();
    argument >> entry.id >> entry.properties;
    argument.endStructure();
    return argument;
}

} // namespace sayquill::platform::shortcuts_portal

Q_DECLARE_METATYPE(sayquill::platform::shortcuts_portal::Entry)

namespace sayquill::platform {
namespace {

using shortcuts_portal::Entry;

const QString INTERFACE = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString REGISTRY = QStringLiteral("org.freedesktop.host.portal.Registry");
// The id under which a program outside a sandbox asks the portal for itself where it must name one.
const QString APP_ID = QStringLiteral("io.github.sayquill.Sayquill");
constexpr int CALL_LIMIT_MS = 10'000;
// A desktop may ask the user to confirm the shortcuts (GNOME shows a dialog).
constexpr int BIND_LIMIT_MS = 300'000;

std::atomic<int> hooks_in_force{0};

// KDE 5.27 files a session's shortcuts under its token and keeps their keys once it knows them, the preferred
// trigger counting only the first time. A token of the keys themselves keeps the user's changes in KDE's settings
// for as long as ours stay, and makes keys changed on our page take effect.
QString session_token(const std::vector<NamedShortcut>& shortcuts) {
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const NamedShortcut& shortcut : shortcuts) {
        hash.addData(QByteArray::fromStdString(shortcut.id + '=' + shortcut.trigger + '\n'));
    }
    return QStringLiteral("sayquill_") + QString::fromLatin1(hash.result().toHex().left(8));
}

QString path_text(const QVariant& value) {
    return value.metaType() == QMetaType::fromType<QDBusObjectPath>() ? value.value<QDBusObjectPath>().path()
                                                                      : value.toString();
}

class GlobalShortcutsPortal final : public QObject, public InputHooks {
    Q_OBJECT
  public:
    /// `registry_problem`: why the program's id could not be registered, refusing every registration; empty when
    /// it was or needed not be.
    GlobalShortcutsPortal(InputSink& sink, QDBusConnection bus, QString registry_problem)
        : sink_(sink), bus_(std::move(bus)), registry_problem_(std::move(registry_problem)),
          watcher_(portal::SERVICE, bus_, QDBusServiceWatcher::WatchForUnregistration) {
        qDBusRegisterMetaType<Entry>();
        qDBusRegisterMetaType<QList<Entry>>();
        for (const QString& member : {QStringLiteral("Activated"), QStringLiteral("Deactivated")}) {
            bus_.connect(portal::SERVICE, portal::PATH, INTERFACE, member, this, SLOT(on_signal(QDBusMessage)));
        }
        connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            if (in_force_ && !session_.isEmpty()) {
                session_.clear();
                _lose(QStringLiteral("the desktop portal's service ended"));
            }
        });
        _set_in_force(true);
    }

    ~GlobalShortcutsPortal() override {
        portal::close_session(bus_, session_);
        _set_in_force(false);
    }

    GlobalShortcutsPortal(const GlobalShortcutsPortal&) = delete;
    GlobalShortcutsPortal& operator=(const GlobalShortcutsPortal&) = delete;

    std::string refresh() override { return {}; }

    void register_shortcuts(const std::vector<NamedShortcut>& shortcuts) override {
        if (asked_ && shortcuts == wanted_) {
            return;
        }
        asked_ = true;
        wanted_ = shortcuts;
        // A session's shortcuts are bound once: a new list takes a new session.
        portal::close_session(bus_, std::exchange(session_, QString()));
        const unsigned round = ++round_;
        _set_in_force(true);
        if (!registry_problem_.isEmpty()) {
            _lose(registry_problem_);
            return;
        }
        QVariantMap options{{QStringLiteral("session_handle_token"), session_token(wanted_)},
                            {QStringLiteral("shortcuts"), QVariant::fromValue(_entries())}};
        portal::call(
            bus_, INTERFACE, QStringLiteral("CreateSession"), {}, std::move(options), this,
            [this, round](const portal::Response& response) { _created(round, response); }, CALL_LIMIT_MS);
    }

  public slots:
    void on_signal(const QDBusMessage& message) {
        const QVariantList args = message.arguments();
        // KDE 5.27 sends every session's signals to every client: only our session's count.
        if (args.size() < 2 || session_.isEmpty() || path_text(args.at(0)) != session_) {
            return;
        }
        sink_.shortcut_event(args.at(1).toString().toStdString(), message.member() == QStringLiteral("Activated"));
    }

  private:
    QList<Entry> _entries() const {
        QList<Entry> entries;
        for (const NamedShortcut& shortcut : wanted_) {
            QVariantMap properties{{QStringLiteral("description"), QString::fromStdString(shortcut.description)}};
            if (!shortcut.trigger.empty()) {
                properties.insert(QStringLiteral("preferred_trigger"), QString::fromStdString(shortcut.trigger));
            }
            entries.append({QString::fromStdString(shortcut.id), properties});
        }
        return entries;
    }

    void _created(unsigned round, const portal::Response& response) {
        const QString session = path_text(response.results.value(QStringLiteral("session_handle")));
        if (round != round_) {
            portal::close_session(bus_, session);
            return;
        }
        if (!response.ok() || session.isEmpty()) {
            _lose(_failure(QStringLiteral("CreateSession"), response));
            return;
        }
        session_ = session;
        portal::call(
            bus_, INTERFACE, QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(_entries()), QString()}, {}, this,
            [this, round](const portal::Response& bound) {
                if (round == round_ && !bound.ok()) {
                    portal::close_session(bus_, std::exchange(session_, QString()));
                    _lose(_failure(QStringLiteral("BindShortcuts"), bound));
                }
            },
            BIND_LIMIT_MS);
    }

    static QString _failure(const QString& step, const portal::Response& response) {
        if (!response.error.isEmpty()) {
            return step + QStringLiteral(": ") + response.error;
        }
        return step + (response.code == 1 ? QStringLiteral(": the user cancelled")
                                          : QStringLiteral(": the portal refused (code %1)").arg(response.code));
    }

    void _lose(const QString& message) {
        _set_in_force(false);
        sink_.shortcuts_lost("PortalError", message.toStdString());
    }

    void _set_in_force(bool in_force) {
        if (in_force != in_force_) {
            in_force_ = in_force;
            hooks_in_force.fetch_add(in_force ? 1 : -1);
        }
    }

    InputSink& sink_;
    QDBusConnection bus_;
    QString registry_problem_;
    QDBusServiceWatcher watcher_;
    std::vector<NamedShortcut> wanted_;
    bool asked_ = false;
    bool in_force_ = false;
    // Each registration's answers carry its round: answers to an earlier one are dropped.
    unsigned round_ = 0;
    QString session_;
};

// Portals that serve programs outside a sandbox by an id they register (xdg-desktop-portal 1.19 on) want it
// before the connection's first call to them; older ones (Debian 12's 1.16) have no registry, and need none.
QString register_app(const QDBusConnection& bus) {
    static bool registered = false;
    if (registered || portal::version(bus, REGISTRY) == 0) {
        return {};
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(portal::SERVICE, portal::PATH, REGISTRY, QStringLiteral("Register"));
    call.setArguments({APP_ID, QVariantMap()});
    const QDBusMessage reply = bus.call(call, QDBus::Block, CALL_LIMIT_MS);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return QStringLiteral("Register: %1: %2").arg(reply.errorName(), reply.errorMessage());
    }
    registered = true;
    return {};
}

} // namespace

std::unique_ptr<InputHooks> create_input_hooks_portal(InputSink& sink) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return nullptr;
    }
    QString registry_problem = register_app(bus);
    if (portal::version(bus, INTERFACE) == 0) {
        return nullptr;
    }
    return std::make_unique<GlobalShortcutsPortal>(sink, bus, std::move(registry_problem));
}

bool portal_shortcuts_in_force() {
    return hooks_in_force.load() > 0;
}

} // namespace sayquill::platform

#include "global_shortcuts_portal.moc"
