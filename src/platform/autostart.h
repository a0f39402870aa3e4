// SPDX-License-Identifier: MIT
// The per-user entry that starts the program with the user's session.
#pragma once

#include <filesystem>
#include <string>

namespace sayquill::platform {

/// Writes (enabled) or removes the entry that starts `exe` at log-on. Windows: the value "Sayquill" (REG_SZ, the
/// quoted path) under HKCU\Software\Microsoft\Windows\CurrentVersion\Run, which is opened, never created. Linux: the
/// XDG autostart file `sayquill.desktop`. Removing a missing entry succeeds.
/// Returns the empty text on success, else the failure's message (with the OS cause). Thread: any.
std::string set_autostart_entry(bool enabled, const std::filesystem::path& exe);

/// Where the entry lives, for people and tests: the registry path on Windows, the .desktop file on Linux.
std::filesystem::path autostart_location();

} // namespace sayquill::platform
