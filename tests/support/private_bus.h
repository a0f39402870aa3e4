// SPDX-License-Identifier: MIT
// A session bus of one test program alone, for the fake desktop portals.
#pragma once

#include "support/process.h"

#include <QTemporaryDir>
#include <memory>
#include <string>

namespace sayquill::test {

/// A dbus-daemon of its own (never the test session's bus, which other tests use meanwhile) that starts no service
/// of the system, ended with this.
class PrivateBus final {
  public:
    /// Throws std::runtime_error when the daemon does not start.
    PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus();
    [[nodiscard]] const std::string& address() const { return address_; }

  private:
    QTemporaryDir folder_;
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

} // namespace sayquill::test
