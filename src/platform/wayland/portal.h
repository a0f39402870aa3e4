// SPDX-License-Identifier: MIT
// Calls to the desktop portal (xdg-desktop-portal) whose answers come back later, as the Response signal of a
// Request object, and the sessions that some portal interfaces open. Qt D-Bus; used on the UI thread.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>

namespace sayquill::platform::portal {

inline const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");

/// The portal's answer to one call: `code` 0 success, 1 the user cancelled, 2 anything else. `error` says what
/// went wrong when the call itself failed or no answer came in time (code 2 then).
struct Response {
    std::uint32_t code = 2;
    QVariantMap results;
    QString error;
    [[nodiscard]] bool ok() const { return code == 0; }
};

using ResponseFn = std::function<void(const Response&)>;

/// A fresh value for `handle_token` or `session_handle_token`: unique in this process and a valid object path
/// element.
[[nodiscard]] QString new_token();

/// The object path of the Request that a call with `token` from `bus` creates (the portal's naming rule).
[[nodiscard]] QString request_path(const QDBusConnection& bus, const QString& token);

/// Calls `method` of the portal's `interface` with `args` and then `options`, to which a fresh `handle_token`
/// is added, and runs `done` once with the Response, on `context`'s thread. The Response signal is subscribed
/// before the call, so a fast portal cannot answer unseen. No answer within `timeout_ms` gives code 2; a dialog
/// that the user must answer needs a long one. `done` is not run once `context` is gone.
void call(const QDBusConnection& bus, const QString& interface, const QString& method, const QVariantList& args,
          QVariantMap options, QObject* context, ResponseFn done, int timeout_ms);

/// The same, waiting in a local event loop of the calling thread until the answer is there.
[[nodiscard]] Response call_and_wait(const QDBusConnection& bus, const QString& interface, const QString& method,
                                     const QVariantList& args, QVariantMap options, int timeout_ms);

/// A whole-number property of the portal's `interface`; 0 when the portal, the interface or the property is
/// missing. Blocks for at most 2 s.
[[nodiscard]] std::uint32_t property(const QDBusConnection& bus, const QString& interface, const QString& name);

/// The `version` property of the portal's `interface`; 0 when the portal or the interface is missing.
[[nodiscard]] std::uint32_t version(const QDBusConnection& bus, const QString& interface);

/// The id this program registers with portals that serve unsandboxed programs by an id.
inline const QString APP_ID = QStringLiteral("io.github.sayquill.Sayquill");

/// Registers `APP_ID` where the portal has `org.freedesktop.host.portal.Registry` (xdg-desktop-portal 1.19 on),
/// which wants it before the connection's first call to another of its interfaces; once per process. Every
/// portal client calls this first. Empty, or what the portal said when it refused.
[[nodiscard]] QString register_app(const QDBusConnection& bus);

/// Closes a portal session (its `org.freedesktop.portal.Session` object); harmless when it is gone.
void close_session(const QDBusConnection& bus, const QString& session_handle);

} // namespace sayquill::platform::portal
