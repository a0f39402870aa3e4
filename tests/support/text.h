// SPDX-License-Identifier: MIT
// Qt strings from the UTF-8 literals of the tests.
#pragma once

#include <QString>

namespace sayquill::test {

/// `text`, a UTF-8 literal, as a QString (QT_NO_CAST_FROM_ASCII leaves no implicit way).
inline QString q(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace sayquill::test
