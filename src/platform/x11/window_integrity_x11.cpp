// SPDX-License-Identifier: MIT
// X11 has no integrity levels: input reaches every window of the display alike. A window's program is told by
// the WM_CLASS of its client window.
#include "platform/window_integrity.h"
#include "platform/x11/x11_display.h"

namespace sayquill::platform {

IntegrityLevel process_integrity_level(std::uint32_t /*pid*/) {
    return {};
}

IntegrityLevel own_integrity_level() {
    return {};
}

Elevation foreground_elevation() {
    return Elevation::NotHigher;
}

std::vector<std::string> foreground_program() {
    const x11::XDisplayPtr display = x11::open_display();
    return display ? x11::focused_program(display.get()) : std::vector<std::string>{};
}

} // namespace sayquill::platform
