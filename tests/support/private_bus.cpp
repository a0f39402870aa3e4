// SPDX-License-Identifier: MIT
#include "support/private_bus.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sayquill::test {
namespace {

using namespace std::chrono_literals;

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

} // namespace sayquill::test
