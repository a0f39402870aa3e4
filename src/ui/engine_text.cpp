// SPDX-License-Identifier: MIT
// The line about the recognition engine that the tray tooltip and the settings window show.
#include "ui/engine_text.h"

#include <cstdint>

namespace sayquill {
namespace {

constexpr std::int64_t MEBIBYTE_BYTES = std::int64_t{1} << 20;
constexpr std::int64_t GIBIBYTE_BYTES = std::int64_t{1} << 30;

// Binary units, as the file manager of Windows counts free space. An exact need is rounded up (less would not
// be enough), a lower bound down (more would not be known); "" when a lower bound comes to nothing.
QString size_text(std::int64_t bytes, bool is_exact) {
    const auto in_units = [&](std::int64_t scaled, std::int64_t unit) {
        return (scaled + (is_exact ? unit - 1 : 0)) / unit;
    };
    const std::int64_t mebibytes = in_units(bytes, MEBIBYTE_BYTES);
    if (mebibytes < 1024) {
        return mebibytes > 0 ? QStringLiteral("%1 МБ").arg(mebibytes) : QString();
    }
    const std::int64_t tenths = in_units(bytes * 10, GIBIBYTE_BYTES);
    return QStringLiteral("%1.%2 ГБ").arg(tenths / 10).arg(tenths % 10);
}

QString failure_text(const engine::EngineStatus& status) {
    if (status.no_space) {
        const QString size = size_text(status.no_space->bytes_needed, status.no_space->is_exact);
        if (size.isEmpty()) {
            return QStringLiteral("Недостаточно места для модели %1").arg(status.model);
        }
        return (status.no_space->is_exact ? QStringLiteral("Недостаточно места для модели %1: нужно %2")
                                          : QStringLiteral("Недостаточно места для модели %1: нужно больше %2"))
            .arg(status.model, size);
    }
    if (!status.unwritable_folder.isEmpty()) {
        return QStringLiteral("Папка моделей недоступна для записи: %1").arg(status.unwritable_folder);
    }
    return QStringLiteral("Не удалось загрузить модель: %1").arg(status.message);
}

} // namespace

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
        return failure_text(status);
    case engine::EngineState::Idle:
        break;
    }
    if (status.is_unloaded) {
        return QStringLiteral("Модель выгружена, память освобождена");
    }
    return is_loaded_on_first_dictation ? QStringLiteral("Модель загрузится при первой диктовке") : QString();
}

} // namespace sayquill
