// SPDX-License-Identifier: MIT
#include "support/fake_remote_desktop.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonDocument>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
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

// A session bus that starts no service on demand: the system's own portal would answer in the fake's place.
std::string bus_config(const std::filesystem::path& folder) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" +
           folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

} // namespace

PrivateBus::PrivateBus() {
    const std::filesystem::path config = std::filesystem::path(folder_.path().toStdString()) / "bus.conf";
    std::ofstream(config) << bus_config(config.parent_path());
    daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
        std::map<std::string, std::string>{}, true);
    const std::optional<std::string> address = daemon_->read_line(10s);
    if (!address || address->empty()) {
        throw std::runtime_error("dbus-daemon printed no address");
    }
    address_ = *address;
}

PrivateBus::~PrivateBus() = default;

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
