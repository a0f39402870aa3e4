// SPDX-License-Identifier: MIT
// whisper-cli's options for the voice-activity filter as our recognition sets it, for the tests and benchmarks
// that compare our output or speed with whisper-cli's.
#pragma once

#include <QString>
#include <QStringList>

namespace sayquill::test {

inline QStringList whisper_cli_filter_args(const QString& vad_model) {
    return {QStringLiteral("--vad"), QStringLiteral("-vm"),  vad_model,
            QStringLiteral("-vt"),   QStringLiteral("0.5"),  QStringLiteral("-vspd"),
            QStringLiteral("0"),     QStringLiteral("-vsd"), QStringLiteral("2000"),
            QStringLiteral("-vp"),   QStringLiteral("400")};
}

} // namespace sayquill::test
