// SPDX-License-Identifier: MIT
#include "platform/window_integrity.h"

namespace sayquill::platform {

Elevation compare_integrity(const IntegrityLevel& target, const IntegrityLevel& own) {
    if (!target.level) {
        return target.error == ACCESS_DENIED_ERROR ? Elevation::Higher : Elevation::Unknown;
    }
    if (!own.level) {
        return Elevation::Unknown;
    }
    return *target.level > *own.level ? Elevation::Higher : Elevation::NotHigher;
}

} // namespace sayquill::platform
