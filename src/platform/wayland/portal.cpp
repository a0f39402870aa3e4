// SPDX-License-Identifier: MIT
#include "platform/wayland/portal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <memory>
#include <utility>

namespace sayquill::platform::portal {
namespace {

const QString REQUEST_INTERFACE = QStringLiteral("org.freedesktop.portal.Request");
constexpr int REGISTER_LIMIT_MS = 10'000;

// Receives one Request's Response signal; D-Bus signals reach only named slots, hence the object.
class Pending final : public QObject {
    Q_OBJECT
  public:
    Pending(QDBusConnection bus, QString path, QObject* context, ResponseFn done)
        : bus_(std::move(bus)), path_(std::move(path)), context_(context), done_(std::move(done)) {}

    bool subscribe() {
        return bus_.connect(SERVICE, path_, REQUEST_INTERFACE, QStringLiteral("Response"), this,
                            SLOT(on_response(uint, QVariantMap)));
    }

    void finish(const Response& response) {
        if (finished_) {
            return;
        }
        finished_ = true;
        bus_.disconnect(SERVICE, path_, REQUEST_INTERFACE, QStringLiteral("Response"), this,
                        SLOT(on_response(uint, QVariantMap)));
        if (context_ != nullptr) {
            done_(response);
        }
        deleteLater();
    }

    // The portal may answer with another Request path than the one we predicted (older portals).
    void follow(const QString& path) {
        if (path == path_ || finished_) {
            return;
        }
        bus_.disconnect(SERVICE, path_, REQUEST_INTERFACE, QStringLiteral("Response"), this,
                        SLOT(on_response(uint, QVariantMap)));
        path_ = path;
        subscribe();
    }

  public slots:
    void on_response(uint code, const QVariantMap& results) { finish(Response{code, results, {}}); }

  private:
    QDBusConnection bus_;
    QString path_;
    QPointer<QObject> context_;
    ResponseFn done_;
    bool finished_ = false;
};

} // namespace

QString new_token() {
    static std::atomic<unsigned> next{0};
    return QStringLiteral("sayquill_%1").arg(next.fetch_add(1) + 1);
}

QString request_path(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService(); // ":1.42"
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

void call(const QDBusConnection& bus, const QString& interface, const QString& method, const QVariantList& args,
          QVariantMap options, QObject* context, ResponseFn done, int timeout_ms) {
    const QString token = new_token();
    options.insert(QStringLiteral("handle_token"), token);
    auto* pending = new Pending(bus, request_path(bus, token), context, std::move(done));
    if (!pending->subscribe()) {
        pending->finish(Response{2, {}, QStringLiteral("no session bus: ") + bus.lastError().message()});
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, PATH, interface, method);
    QVariantList all = args;
    all.append(options);
    message.setArguments(all);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeout_ms), pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending, [pending](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<QDBusObjectPath> reply = *w;
        if (reply.isError()) {
            pending->finish(Response{2, {}, reply.error().name() + QStringLiteral(": ") + reply.error().message()});
        } else {
            pending->follow(reply.value().path());
        }
        w->deleteLater();
    });
    QTimer::singleShot(timeout_ms, pending, [pending, method] {
        pending->finish(Response{2, {}, QStringLiteral("no answer to %1 in time").arg(method)});
    });
}

Response call_and_wait(const QDBusConnection& bus, const QString& interface, const QString& method,
                       const QVariantList& args, QVariantMap options, int timeout_ms) {
    QEventLoop loop;
    Response answer;
    bool answered = false;
    call(
        bus, interface, method, args, std::move(options), &loop,
        [&](const Response& response) {
            answer = response;
            answered = true;
            loop.quit();
        },
        timeout_ms);
    if (!answered) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return answer;
}

std::uint32_t version(const QDBusConnection& bus, const QString& interface) {
    return property(bus, interface, QStringLiteral("version"));
}

std::uint32_t property(const QDBusConnection& bus, const QString& interface, const QString& name) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        SERVICE, PATH, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({interface, name});
    const QDBusMessage reply = bus.call(message, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return 0;
    }
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt();
}

QString register_app(const QDBusConnection& bus) {
    // Older portals (Debian 12's 1.16) have no registry, and need none.
    static bool registered = false;
    const QString registry = QStringLiteral("org.freedesktop.host.portal.Registry");
    if (registered || version(bus, registry) == 0) {
        return {};
    }
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, PATH, registry, QStringLiteral("Register"));
    call.setArguments({APP_ID, QVariantMap()});
    const QDBusMessage reply = bus.call(call, QDBus::Block, REGISTER_LIMIT_MS);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        return QStringLiteral("Register: %1: %2").arg(reply.errorName(), reply.errorMessage());
    }
    registered = true;
    return {};
}

void close_session(const QDBusConnection& bus, const QString& session_handle) {
    if (session_handle.isEmpty()) {
        return;
    }
    bus.call(QDBusMessage::createMethodCall(SERVICE, session_handle, QStringLiteral("org.freedesktop.portal.Session"),
                                            QStringLiteral("Close")),
             QDBus::NoBlock);
}

} // namespace sayquill::platform::portal

#include "portal.moc"
