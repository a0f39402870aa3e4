// SPDX-License-Identifier: MIT
// Text conversions and error texts shared by the Win32 implementations.
#include "platform/win32/text_win32.h"

#include <array>
#include <climits>
#include <iterator>
#include <new>

namespace sayquill::platform {
namespace {

class Win32Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return win32_error_text(static_cast<DWORD>(code)); }
    std::error_condition default_error_condition(int code) const noexcept override {
        return std::system_category().default_error_condition(code);
    }
};

} // namespace

std::wstring to_utf16(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    const int in_size = static_cast<int>(utf8.size());
    const int out_size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(out_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, out.data(), out_size);
    return out;
}

namespace {

// UTF-16 in `code_page`. With `lossy`, a character the code page lacks sets it instead of becoming a best fit
// (UTF-8 lacks none and takes neither the flag nor the question).
std::string narrow(std::wstring_view utf16, UINT code_page, BOOL* lossy) {
    if (utf16.empty()) {
        return {};
    }
    if (utf16.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::bad_alloc();
    }
    const DWORD flags = lossy != nullptr ? WC_NO_BEST_FIT_CHARS : 0;
    const int in_size = static_cast<int>(utf16.size());
    const int out_size = WideCharToMultiByte(code_page, flags, utf16.data(), in_size, nullptr, 0, nullptr, lossy);
    std::string out(static_cast<std::size_t>(out_size), '\0');
    WideCharToMultiByte(code_page, flags, utf16.data(), in_size, out.data(), out_size, nullptr, nullptr);
    return out;
}

} // namespace

std::string to_utf8(std::wstring_view utf16) {
    return narrow(utf16, CP_UTF8, nullptr);
}

std::optional<std::string> to_ansi_code_page(std::wstring_view utf16) {
    if (GetACP() == CP_UTF8) {
        return to_utf8(utf16); // the system-wide UTF-8 setting
    }
    BOOL lossy = FALSE;
    std::string out = narrow(utf16, CP_ACP, &lossy);
    if (lossy || (out.empty() && !utf16.empty())) {
        return std::nullopt;
    }
    return out;
}

std::string win32_error_text(DWORD code) {
    std::array<wchar_t, 512> buffer{};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buffer.data(), static_cast<DWORD>(buffer.size()), nullptr);
    // System texts end in "\r\n"; a log line must not.
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n' || buffer[n - 1] == L' ')) {
        --n;
    }
    std::string number = "error " + std::to_string(code);
    if (n == 0) {
        return number;
    }
    return to_utf8(std::wstring_view(buffer.data(), n)) + " (" + number + ")";
}

const std::error_category& win32_category() noexcept {
    static const Win32Category category;
    return category;
}

void throw_win32_error(DWORD code, const std::string& what) {
    throw std::system_error(static_cast<int>(code), win32_category(), what);
}

} // namespace sayquill::platform
