// SPDX-License-Identifier: MIT
// A private session bus of one test program and the fake RemoteDesktop portal on it
// (support/fake_remote_desktop_portal.py), which stands in for GNOME's: its dialog would wait for a person.
#pragma once

#include "support/private_bus.h"
#include "support/process.h"

#include <QJsonObject>
#include <memory>
#include <string>

namespace sayquill::test {

/// The fake portal on this process's session bus (the private one), serving until this goes or `stop`. The
/// restore tokens it handed out live in `state_file`, so a portal started again with the same file knows them.
/// Its answers come from the portal's own event loop: calls from the test may block. Thread: the test's.
class FakeRemoteDesktop final {
  public:
    /// `config` is JSON (support/fake_remote_desktop_portal.py lists the members); throws when it does not start.
    explicit FakeRemoteDesktop(const std::string& state_file, const std::string& config = "{}");
    FakeRemoteDesktop(const FakeRemoteDesktop&) = delete;
    FakeRemoteDesktop& operator=(const FakeRemoteDesktop&) = delete;
    ~FakeRemoteDesktop();

    /// What the client did so far: calls, keys, pasted, selections, dialogs, sessions, clipboard, tokens.
    [[nodiscard]] QJsonObject state() const;
    void configure(const std::string& config) const;
    /// Another program owns the clipboard with these formats ({"mime": "text"}).
    void set_user_clipboard(const std::string& formats) const;
    /// The desktop ends every session, as its "stop sharing" does.
    void end_sessions() const;
    /// The portal goes away at once (killed), as a crashed or restarted portal does.
    void stop();

  private:
    void _control(const char* method, const std::string& argument) const;
    std::unique_ptr<Process> process_;
};

} // namespace sayquill::test
