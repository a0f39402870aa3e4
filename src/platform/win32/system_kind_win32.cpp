// SPDX-License-Identifier: MIT
// Which operating system the program runs on: Windows.
#include "platform/system_kind.h"

namespace sayquill::platform {

SystemKind system_kind() {
    return SystemKind::Windows;
}

} // namespace sayquill::platform
