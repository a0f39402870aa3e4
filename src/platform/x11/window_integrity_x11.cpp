// SPDX-License-Identifier: MIT
// X11 has no integrity levels: input reaches every window of the display alike.
#include "platform/window_integrity.h"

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

} // namespace sayquill::platform
