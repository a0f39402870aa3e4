// SPDX-License-Identifier: MIT
// Windows has one kind of session: hooks see every input, and the toolkit's clipboard works from the background.
#include "platform/clipboard.h"
#include "platform/desktop_session.h"

namespace sayquill::platform {

DesktopSession desktop_session() {
    return DesktopSession::Windows;
}

bool shortcuts_by_command() {
    return false;
}

std::string session_paths() {
    return "Windows: SendInput, буфер обмена, перехват кнопок";
}

// Windows asks no permission for typing. The parameters are taken by value as the seam's POSIX side keeps them.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void request_desktop_permissions(PermissionStore /*store*/, std::function<void(const std::string&)> /*log*/) {}

bool keep_unfocused(const std::string& /*title*/) {
    return true;
}

std::unique_ptr<SystemClipboard> create_system_clipboard() {
    return nullptr;
}

} // namespace sayquill::platform
