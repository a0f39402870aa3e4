// SPDX-License-Identifier: MIT
// UTF-8 <-> UTF-16 for the W APIs, and Win32 error codes as text and as exceptions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <windows.h>

namespace sayquill::platform {

/// UTF-8 to UTF-16; invalid sequences become U+FFFD. Thread: any. Throws std::bad_alloc only.
std::wstring to_utf16(std::string_view utf8);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. Thread: any. Throws std::bad_alloc only.
std::string to_utf8(std::wstring_view utf16);

/// UTF-16 in the ANSI code page (the C library's narrow file names); empty when a character has no exact match
/// there. Thread: any. Throws std::bad_alloc only.
std::optional<std::string> to_ansi_code_page(std::wstring_view utf16);

/// The system's text for a GetLastError() code, in UTF-8 without the trailing line break, followed by the
/// number ("Access is denied. (error 5)"); only the number when the system has no text. Thread: any.
std::string win32_error_text(DWORD code);

/// The category of GetLastError() codes whose message() is win32_error_text(); conditions map like
/// std::system_category(). libstdc++ on MinGW does not promise the system's text, hence our own.
const std::error_category& win32_category() noexcept;

/// Throws std::system_error with `code` in win32_category(); its what() is "{what}: {system text}".
[[noreturn]] void throw_win32_error(DWORD code, const std::string& what);

} // namespace sayquill::platform
