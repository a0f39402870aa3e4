// SPDX-License-Identifier: MIT
// Paths between Qt and the standard library without a detour through the local 8-bit encoding.
#pragma once

#include <QString>
#include <filesystem>

namespace sayquill {

inline std::filesystem::path to_fs(const QString& s) {
    return {s.toStdU16String()};
}

inline QString from_fs(const std::filesystem::path& p) {
    return QString::fromStdU16String(p.u16string());
}

} // namespace sayquill
