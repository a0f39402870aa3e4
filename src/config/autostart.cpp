// SPDX-License-Identifier: MIT
// Start with the user's session, over the platform's entry.
#include "config/autostart.h"

#include "platform/autostart.h"
#include "platform/paths.h"

namespace sayquill {

AutostartResult set_autostart(bool enabled) {
    const std::string error = platform::set_autostart_entry(enabled, platform::executable_path());
    if (error.empty()) {
        return {true, QString()};
    }
    return {false, QStringLiteral("Не удалось изменить автозапуск: %1").arg(QString::fromStdString(error))};
}

} // namespace sayquill
