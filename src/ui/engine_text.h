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
/// Thread: any.
[[nodiscard]] QString engine_status_text(const engine::EngineStatus& status, bool is_loaded_on_first_dictation);

} // namespace sayquill
