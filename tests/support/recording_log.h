// SPDX-License-Identifier: MIT
// A log callback that keeps its lines, for tests whose code logs from several threads.
#pragma once

#include "core/log_fn.h"

#include <QString>
#include <QStringList>
#include <mutex>

namespace sayquill::test {

/// Thread: any. `fn()` must not outlive the object.
struct RecordingLog {
    std::mutex m;
    QStringList lines;
    LogFn fn() {
        return [this](const QString& line) {
            std::scoped_lock l(m);
            lines.append(line);
        };
    }
    QStringList all() {
        std::scoped_lock l(m);
        return lines;
    }
};

} // namespace sayquill::test
