// SPDX-License-Identifier: MIT
// The KWin desktop of the portal tests.
#include "support/kwin_session.h"

#include "support/wait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <array>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sayquill::test {
namespace {

using namespace std::chrono_literals;

constexpr auto START_LIMIT = 30s;
const QString CONNECTION = QStringLiteral("sayquill_kwin_session");
const QString KGLOBALACCEL = QStringLiteral("org.kde.kglobalaccel");
const QString COMPONENT = QStringLiteral("org.kde.kglobalaccel.Component");
// The services the bus may start: the portal, KDE's back end of it, KDE's shortcut service; nothing else (the
// document portal would mount a file system in the runtime folder).
const std::array<const char*, 3> SERVICES = {"org.freedesktop.portal.Desktop",
                                             "org.freedesktop.impl.portal.desktop.kde", "org.kde.kglobalaccel"};

QDBusConnection bus() {
    return QDBusConnection(CONNECTION);
}

QDBusMessage call(const QString& service, const QString& path, const QString& interface, const QString& method,
                  const QVariantList& args = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    return bus().call(message, QDBus::Block, 10'000);
}

void make_folder(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
}

} // namespace

KwinSession::KwinSession() {
    std::string pattern = (QDir::tempPath() + QStringLiteral("/sayquill-kwin-XXXXXX")).toStdString();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for KWin");
    }
    base_ = pattern;
    const std::string runtime = base_ + "/run";
    const std::string services = base_ + "/services";
    make_folder(runtime, 0700);
    make_folder(services, 0755);
    for (const char* name : SERVICES) {
        const QString from = QStringLiteral("/usr/share/dbus-1/services/%1.service").arg(QLatin1String(name));
        if (!QFile::copy(from, QString::fromStdString(services + "/" + name + ".service"))) {
            throw std::runtime_error("no " + from.toStdString() + ": is xdg-desktop-portal-kde installed?");
        }
    }
    const std::string config = base_ + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << base_ << "</listen><servicedir>"
                          << services
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // The installed binary's capability makes the kernel refuse to run it here; a copy has none.
    const QString installed = QStandardPaths::findExecutable(QStringLiteral("kwin_wayland"));
    const QString copy = QString::fromStdString(base_ + "/kwin_wayland");
    if (installed.isEmpty() || !QFile::copy(installed, copy)) {
        throw std::runtime_error("no kwin_wayland to copy: is kwin-wayland installed?");
    }
    const std::string socket = "sayquill-kwin-" + std::to_string(getpid());
    env_ = {
        {"WAYLAND_DISPLAY", socket},         {"XDG_RUNTIME_DIR", runtime},           {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "KDE"},      {"XDG_CONFIG_HOME", base_ + "/config"}, {"XDG_DATA_HOME", base_ + "/data"},
        {"XDG_CACHE_HOME", base_ + "/cache"}};
    // The bus hands its own environment to the services it starts: KDE's portal is a Qt program of this desktop.
    std::map<std::string, std::string> bus_env = env_;
    bus_env["QT_QPA_PLATFORM"] = "wayland";
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, bus_env,
        true);
    const std::optional<std::string> address = bus_->read_line(10s);
    if (!address) {
        throw std::runtime_error("dbus-daemon gave no address");
    }
    env_["DBUS_SESSION_BUS_ADDRESS"] = *address;
    std::map<std::string, std::string> kwin_env = env_;
    kwin_env.erase("WAYLAND_DISPLAY");
    kwin_ =
        std::make_unique<Process>(std::vector<std::string>{copy.toStdString(), "--virtual", "--no-lockscreen",
                                                           "--socket", socket, "--width", "1280", "--height", "720"},
                                  kwin_env);
    if (!wait_until([&] { return QFile::exists(QString::fromStdString(runtime + "/" + socket)); }, START_LIMIT)) {
        throw std::runtime_error("KWin did not come up in " + base_);
    }
    if (!QDBusConnection::connectToBus(QString::fromStdString(*address), CONNECTION).isConnected()) {
        throw std::runtime_error("cannot reach the desktop's bus");
    }
    // The first call starts the portal, which asks KDE's back end what it offers.
    const bool portal = wait_until(
        [&] {
            const QDBusMessage reply = call(
                QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                {QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("version")});
            return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                   reply.arguments().constFirst().value<QDBusVariant>().variant().toUInt() > 0;
        },
        START_LIMIT, 200ms);
    if (!portal) {
        throw std::runtime_error("the desktop portal offers no GlobalShortcuts");
    }
}

KwinSession::~KwinSession() {
    QDBusConnection::disconnectFromBus(CONNECTION);
    kwin_.reset();
    // The services end with their bus.
    bus_.reset();
    QDir(QString::fromStdString(base_)).removeRecursively();
}

std::string KwinSession::component_of(const std::string& id) {
    const QDBusMessage components = call(KGLOBALACCEL, QStringLiteral("/kglobalaccel"),
                                         QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("allComponents"));
    if (components.type() != QDBusMessage::ReplyMessage || components.arguments().isEmpty()) {
        return {};
    }
    for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(components.arguments().constFirst())) {
        // Components of closed sessions stay, inactive, with their keys.
        const QDBusMessage active = call(KGLOBALACCEL, path.path(), COMPONENT, QStringLiteral("isActive"));
        if (active.arguments().isEmpty() || !active.arguments().constFirst().toBool()) {
            continue;
        }
        const QDBusMessage names = call(KGLOBALACCEL, path.path(), COMPONENT, QStringLiteral("shortcutNames"));
        if (names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
            names.arguments().constFirst().toStringList().contains(QString::fromStdString(id))) {
            return path.path().toStdString();
        }
    }
    return {};
}

std::vector<int> KwinSession::keys_of(const std::string& id) {
    const std::string component = component_of(id);
    if (component.empty()) {
        return {};
    }
    const QDBusMessage infos =
        call(KGLOBALACCEL, QString::fromStdString(component), COMPONENT, QStringLiteral("allShortcutInfos"));
    if (infos.type() != QDBusMessage::ReplyMessage || infos.arguments().isEmpty()) {
        return {};
    }
    // a(ssssssaiai): shortcut, its name, component, its name, context, its name, keys, default keys.
    const auto argument = infos.arguments().constFirst().value<QDBusArgument>();
    std::vector<int> found;
    argument.beginArray();
    while (!argument.atEnd()) {
        std::array<QString, 6> names;
        QList<int> keys;
        QList<int> defaults;
        argument.beginStructure();
        for (QString& name : names) {
            argument >> name;
        }
        argument >> keys >> defaults;
        argument.endStructure();
        if (names[0] == QString::fromStdString(id)) {
            found.assign(keys.begin(), keys.end());
        }
    }
    argument.endArray();
    return found;
}

bool KwinSession::invoke_shortcut(const std::string& id) {
    const std::string component = component_of(id);
    return !component.empty() && call(KGLOBALACCEL, QString::fromStdString(component), COMPONENT,
                                      QStringLiteral("invokeShortcut"), {QString::fromStdString(id)})
                                         .type() == QDBusMessage::ReplyMessage;
}

} // namespace sayquill::test
