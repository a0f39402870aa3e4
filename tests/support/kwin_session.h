// SPDX-License-Identifier: MIT
// A KDE Plasma desktop for the portal tests: KWin on a virtual output, a private session bus, and on that bus the
// desktop portal with KDE's back end and KDE's shortcut service.
#pragma once

#include "support/process.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sayquill::test {

/// `kwin_wayland` (a copy: the installed one carries a file capability that this machine refuses) with
/// `--virtual --no-lockscreen`, as root, which KWin allows; a private session bus that starts only the portal
/// (`xdg-desktop-portal`, `xdg-desktop-portal-kde`) and the shortcut service, with fresh settings folders.
/// Started by the constructor, ended by the destructor with everything it started. Thread: the one that made it.
class KwinSession final {
  public:
    /// Throws std::runtime_error when KWin or the portal does not come up.
    KwinSession();
    KwinSession(const KwinSession&) = delete;
    KwinSession& operator=(const KwinSession&) = delete;
    ~KwinSession();

    /// What a client of this desktop needs in its environment: WAYLAND_DISPLAY, XDG_RUNTIME_DIR,
    /// XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, DBUS_SESSION_BUS_ADDRESS and the settings folders.
    [[nodiscard]] const std::map<std::string, std::string>& client_env() const { return env_; }
    /// The object path of the active component of KDE's shortcut service (one whose program is there) that holds
    /// a shortcut `id` ("/component/…"); empty when none does.
    std::string component_of(const std::string& id);
    /// The keys KDE gives the shortcut `id` of that component, as Qt key combinations (Qt::CTRL | Qt::Key_F8).
    std::vector<int> keys_of(const std::string& id);
    /// Has KDE's shortcut service (kglobalaccel) run the shortcut `id` of the component that holds it, as the
    /// press of its keys would; false when no component holds one of that name.
    bool invoke_shortcut(const std::string& id);

  private:
    std::string base_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> bus_;
    std::unique_ptr<Process> kwin_;
};

} // namespace sayquill::test
