// SPDX-License-Identifier: MIT
// Small file helpers for tests.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace sayquill::test {

inline QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace sayquill::test
