// SPDX-License-Identifier: MIT
// UTF-16 to UTF-8 for the small Win32 programs the Windows tests drive (they link nothing of ours).
#pragma once

#include <string>
#include <string_view>
#include <windows.h>

inline std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int in_size = static_cast<int>(text.size());
    std::string out(
        static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text.data(), in_size, nullptr, 0, nullptr, nullptr)),
        '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), in_size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    return out;
}
