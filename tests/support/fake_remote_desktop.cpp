// SPDX-License-Identifier: MIT
#include "support/fake_remote_desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace sayquill::test {
namespace {

using namespace std::chrono_literals;

QDBusMessage control_call(const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                          QStringLiteral("/org/freedesktop/portal/desktop"),
                                          QStringLiteral("org.sayquill.test.FakePortal"), QString::fromLatin1(method));
}

QDBusMessage checked(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw std::runtime_error("fake portal: " + reply.errorMessage().toStdString());
    }
    return reply;
}

} // namespace

FakeRemoteDesktop::FakeRemoteDesktop(const std::string& state_file, const std::string& config) {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{SAYQUILL_PYTHON, SAYQUILL_FAKE_PORTAL, "--state", state_file, "--config", config},
        std::map<std::string, std::string>{}, true);
    if (process_->read_line(20s) != std::optional<std::string>("ready")) {
        throw std::runtime_error("the fake portal did not start");
    }
}

FakeRemoteDesktop::~FakeRemoteDesktop() {
    stop();
}

void FakeRemoteDesktop::stop() {
    if (process_) {
        process_->signal(SIGKILL);
        (void)process_->wait(10s);
        process_.reset();
    }
}

QJsonObject FakeRemoteDesktop::state() const {
    const QDBusMessage reply = checked(QDBusConnection::sessionBus().call(control_call("State")));
    return QJsonDocument::fromJson(reply.arguments().constFirst().toString().toUtf8()).object();
}

void FakeRemoteDesktop::_control(const char* method, const std::string& argument) const {
    QDBusMessage message = control_call(method);
    if (!argument.empty()) {
        message.setArguments({QString::fromStdString(argument)});
    }
    (void)checked(QDBusConnection::sessionBus().call(message));
}

void FakeRemoteDesktop::configure(const std::string& config) const {
    _control("Configure", config);
}

void FakeRemoteDesktop::set_user_clipboard(const std::string& formats) const {
    _control("SetUserClipboard", formats);
}

void FakeRemoteDesktop::end_sessions() const {
    _control("EndSessions", {});
}

} // namespace sayquill::test
