// SPDX-License-Identifier: MIT
// The meeting point of the program's copies in one user session: the first copy listens, later ones talk to it.
#pragma once

#include "platform/channel_endpoint.h"

#include <functional>
#include <memory>

namespace sayquill::platform {

/// The running copy's listening end, kept for the copy's life. Reachable by the same user in the same session
/// only (POSIX: a Unix socket in a 0700 folder of ours, and peers of another uid dropped at `accept`; Win32: a
/// named pipe with the user's SID and the session id in its name, an owner-only security descriptor and no
/// remote clients). Destruction frees the name. Thread: one at a time.
class InstanceListener {
  public:
    InstanceListener() = default;
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;
    virtual ~InstanceListener() = default;

    /// Waits for the next client. Absent when `deadline` passed or `give_up` said true (asked a few times a
    /// second). Throws std::system_error on an OS failure.
    [[nodiscard]] virtual std::unique_ptr<ByteStream> accept(Deadline deadline,
                                                             const std::function<bool()>& give_up) = 0;
};

/// The outcome of `claim_instance`: exactly one of the two is set.
struct InstanceClaim {
    /// This copy is the first: it listens from now on.
    std::unique_ptr<InstanceListener> listener;
    /// Another copy runs: a connection to it.
    std::unique_ptr<ByteStream> running;
};

/// Becomes the session's running copy, or connects to the one that is. A name left by a copy that crashed is
/// taken over. Two copies that claim at once end with one listener and one connection. Throws std::system_error
/// when the OS refuses (POSIX: our folder has another owner, wider permissions or is a symbolic link).
[[nodiscard]] InstanceClaim claim_instance(Deadline deadline);

/// Connects to the running copy before `deadline`; null when no copy runs. Throws std::system_error when the OS
/// refuses (as `claim_instance`).
[[nodiscard]] std::unique_ptr<ByteStream> connect_instance(Deadline deadline);

} // namespace sayquill::platform
