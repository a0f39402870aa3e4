// SPDX-License-Identifier: MIT
// The line about the recognition engine that the tray tooltip and the settings window show.
#pragma once

#include "speech/engine.h"

#include <QString>

namespace sayquill {

/// The Russian text for people about `status`: "Загружается модель {model}" (with " — {percent}%" while a download
/// runs), "Модель {model} готова ({where})", "Не удалось загрузить модель: {message}", "Модель выгружена, память
/// освобождена" after an unload; for an engine never asked for a model, "Модель загрузится при первой диктовке"
/// when `is_loaded_on_first_dictation` (models are unloaded between dictations), else the empty text.
/// A load that failed for space reads "Недостаточно места для модели {model}: нужно {size}" (МБ below a
/// gigabyte, else ГБ with one decimal; "нужно больше" when only a lower bound is known, nothing after the name
/// when not even that), one whose folder cannot be written "Папка моделей недоступна для записи: {folder}".
/// Thread: any.
[[nodiscard]] QString engine_status_text(const engine::EngineStatus& status, bool is_loaded_on_first_dictation);

} // namespace sayquill
