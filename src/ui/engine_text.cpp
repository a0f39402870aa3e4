// SPDX-License-Identifier: MIT
// The line about the recognition engine that the tray tooltip and the settings window show.
#include "ui/engine_text.h"

namespace sayquill {

QString engine_status_text(const engine::EngineStatus& status, bool is_loaded_on_first_dictation) {
    switch (status.state) {
    case engine::EngineState::Loading:
        if (status.bytes_total > 0) {
            return QStringLiteral("Загружается модель %1 — %2%")
                .arg(status.model)
                .arg(status.bytes_done * 100 / status.bytes_total);
        }
        return QStringLiteral("Загружается модель %1").arg(status.model);
    case engine::EngineState::Ready:
        return QStringLiteral("Модель %1 готова (%2)").arg(status.model, status.where);
    case engine::EngineState::Failed:
        return QStringLiteral("Не удалось загрузить модель: %1").arg(status.message);
    case engine::EngineState::Idle:
        break;
    }
    if (status.is_unloaded) {
        return QStringLiteral("Модель выгружена, память освобождена");
    }
    return is_loaded_on_first_dictation ? QStringLiteral("Модель загрузится при первой диктовке") : QString();
}

} // namespace sayquill
