// SPDX-License-Identifier: MIT
// The log callback every module that writes log lines receives.
#pragma once

#include <QString>
#include <functional>

namespace sayquill {
/// Takes one line of text. The application's callback never fails and may be called from any thread.
using LogFn = std::function<void(const QString& line)>;
} // namespace sayquill
