// SPDX-License-Identifier: MIT
// Paths from and to text without a detour through the local 8-bit encoding.
#pragma once

#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

namespace sayquill {

/// A path from UTF-8 text. A plain std::string makes a path in the local encoding on Windows (byte by byte under
/// MinGW), which garbles every character beyond ASCII.
inline std::filesystem::path from_utf8_path(std::string_view s) {
    return {std::u8string(s.begin(), s.end())};
}

/// A path as UTF-8 text, whatever the compiler's narrow encoding of paths (MSVC's is the code page).
inline std::string to_utf8_text(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return {u.begin(), u.end()};
}

inline std::filesystem::path to_fs(const QString& s) {
    return {s.toStdU16String()};
}

inline QString from_fs(const std::filesystem::path& p) {
    return QString::fromStdU16String(p.u16string());
}

} // namespace sayquill
