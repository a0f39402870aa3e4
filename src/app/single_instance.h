// SPDX-License-Identifier: MIT
// One running copy per user session: the running copy's server of requests, and the side of a later start.
#pragma once

#include "app/instance_protocol.h"
#include "core/log_fn.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sayquill {

namespace platform {
class ByteStream;
class InstanceListener;
} // namespace platform

/// Serves the requests of later starts on a thread of its own: one connection at a time, one frame each, read
/// within a second; a good request is answered `TAKEN_REPLY` after its signal is queued, anything else is
/// dropped with one log line "{kind}: {message}". Thread: made and destroyed on the GUI thread, whose event loop
/// receives the signals; destruction stops and joins the serving thread.
class InstanceServer final : public QObject {
    Q_OBJECT
  public:
    InstanceServer(std::unique_ptr<platform::InstanceListener> listener, LogFn log);
    ~InstanceServer() override;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

  signals:
    /// A hooks' action name (see app/actions.h) to take the road of a shortcut.
    void action(const QString& name);
    /// The settings window is asked for; `is_second_start`: by another start of the program.
    void settings_requested(bool is_second_start);

  private:
    void _serve();
    void _answer(platform::ByteStream& stream);

    std::unique_ptr<platform::InstanceListener> listener_;
    LogFn log_;
    std::atomic<bool> is_stopping_{false};
    std::thread thread_;
};

/// Sends `request` to the running copy over `stream` and waits up to two seconds for its answer: whether it
/// was taken. Never throws.
[[nodiscard]] bool ask_running_copy(platform::ByteStream& stream, std::string_view request);

/// `sayquill --action NAME`: 0 when the running copy took it; 1 with "Sayquill не запущен" on standard error
/// when none runs (or it did not answer); 2 with the names on standard error for an unknown NAME.
int action_main(const std::vector<std::string>& args);

} // namespace sayquill
