// SPDX-License-Identifier: MIT
// Which operating system the program runs on: Linux (the X11 desktop is the only other one built).
#include "platform/system_kind.h"

namespace sayquill::platform {

SystemKind system_kind() {
    return SystemKind::Linux;
}

} // namespace sayquill::platform
