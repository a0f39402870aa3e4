// SPDX-License-Identifier: MIT
#include "platform/window_integrity.h"

namespace sayquill::platform {

Elevation compare_integrity(const IntegrityLevel& target, const IntegrityLevel& own) {
    if (!target.level) {
        return target.error == ACCESS_DENIED_ERROR ? Elevation::higher : Elevation::unknown;
    }
    if (!own.level) {
        return Elevation::unknown;
    }
    return *target.level > *own.level ? Elevation::higher : Elevation::not_higher;
}

} // namespace sayquill::platform
