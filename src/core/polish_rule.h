// SPDX-License-Identifier: MIT
// Which provider takes no key, and so when polishing can be asked for at all: one rule for the settings record
// (which sits below the polishing module) and the polishing module itself.
#pragma once

#include <QString>

namespace sayquill {

/// The code of the user's own OpenAI-compatible server (Ollama, llama.cpp's server, LM Studio).
inline const QString LOCAL_PROVIDER = QStringLiteral("local");

/// Whether a text can be polished with `provider` and `api_key`: the own server takes no key, every other provider
/// needs one that is not blank.
[[nodiscard]] inline bool can_polish(const QString& provider, const QString& api_key) {
    return provider == LOCAL_PROVIDER || !api_key.trimmed().isEmpty();
}

} // namespace sayquill
