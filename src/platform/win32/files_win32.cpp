// SPDX-License-Identifier: MIT
// Durable writes and atomic replacement with Win32 file calls.
#include "platform/files.h"
#include "platform/win32/text_win32.h"

#include <algorithm>
#include <optional>
#include <string>
#include <windows.h>

namespace sayquill::platform {
namespace {

bool is_missing(HANDLE h) noexcept {
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

/// Owns a file handle; closes it on destruction unless close() already did.
class UniqueHandle final {
  public:
    explicit UniqueHandle(HANDLE h) noexcept : handle_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    [[nodiscard]] bool valid() const noexcept { return !is_missing(handle_); }
    [[nodiscard]] HANDLE get() const noexcept { return handle_; }
    /// Closes now so that a failure can be reported; false when CloseHandle fails.
    [[nodiscard]] bool close() noexcept {
        const HANDLE h = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return CloseHandle(h) != FALSE;
    }

  private:
    HANDLE handle_;
};

std::string name_of(const std::filesystem::path& path) {
    return to_utf8(path.native());
}

// The caller reads GetLastError() into `code` first: building the message allocates, which may overwrite it.
[[noreturn]] void fail(DWORD code, const char* action, const std::filesystem::path& path) {
    throw_win32_error(code, action + name_of(path));
}

} // namespace

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD code = GetLastError();
        fail(code, "cannot open ", path);
    }
    // WriteFile takes a DWORD count, so large buffers go in slices.
    constexpr std::size_t MAX_SLICE_BYTES = 1U << 30U;
    while (!bytes.empty()) {
        const auto slice = static_cast<DWORD>(std::min(bytes.size(), MAX_SLICE_BYTES));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), slice, &written, nullptr)) {
            const DWORD code = GetLastError();
            fail(code, "cannot write ", path);
        }
        if (written == 0) {
            fail(ERROR_WRITE_FAULT, "cannot write ", path);
        }
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) {
        const DWORD code = GetLastError();
        fail(code, "cannot flush ", path);
    }
    if (!file.close()) {
        const DWORD code = GetLastError();
        fail(code, "cannot close ", path);
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // WRITE_THROUGH: the call returns only after the move is on the disk, like rename + fsync of the folder.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        throw_win32_error(code, "cannot replace " + name_of(to) + " with " + name_of(from));
    }
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
    if (bytes.size() > MAXDWORD) {
        return false;
    }
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file. The sharing lets
    // several threads and processes hold the file at once; FILE_READ_DATA is what LockFileEx needs.
    UniqueHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    // Windows puts each such write at the end in one step; Wine takes the size, then writes at that offset, and
    // lost entries of concurrent writers. An exclusive lock on one byte far past any real end of file serialises
    // the appenders without blocking readers. Should locking fail, the entry is still written.
    OVERLAPPED far_byte{};
    far_byte.Offset = MAXDWORD;
    far_byte.OffsetHigh = 0x7FFFFFFF;
    const bool locked = LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &far_byte) != FALSE;
    DWORD written = 0;
    const bool ok = WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE &&
                    written == bytes.size();
    if (locked) {
        UnlockFileEx(file.get(), 0, 1, 0, &far_byte);
    }
    return file.close() && ok;
}

std::string_view text_line_break() noexcept {
    return "\r\n";
}

bool stderr_is_terminal() noexcept {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::optional<std::string> c_library_file_name(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (auto name = to_ansi_code_page(wide)) {
        return name;
    }
    const DWORD size = GetShortPathNameW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring short_name(size, L'\0');
    const DWORD n = GetShortPathNameW(wide.c_str(), short_name.data(), size);
    if (n == 0 || n >= size) {
        return std::nullopt;
    }
    short_name.resize(n);
    return to_ansi_code_page(short_name);
}

void attach_parent_console() noexcept {
    const bool no_output = is_missing(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool no_error = is_missing(GetStdHandle(STD_ERROR_HANDLE));
    if (!no_output && !no_error) {
        return;
    }
    // ERROR_ACCESS_DENIED: the process has a console already (Wine gives a GUI child its parent's).
    if (AttachConsole(ATTACH_PARENT_PROCESS) == FALSE && GetLastError() != ERROR_ACCESS_DENIED) {
        return;
    }
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    // Kept open for the process's life: it is the standard stream from here on.
    if (no_output) {
        SetStdHandle(STD_OUTPUT_HANDLE, console);
    }
    if (no_error) {
        SetStdHandle(STD_ERROR_HANDLE, console);
    }
}

void write_standard(std::FILE* stream, std::string_view text) noexcept {
    const HANDLE h = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (is_missing(h) || GetConsoleMode(h, &mode) == FALSE) {
        std::fwrite(text.data(), 1, text.size(), stream);
        std::fflush(stream);
        return;
    }
    std::fflush(stream); // what the C library holds goes first
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    try {
        const std::wstring wide = to_utf16(text);
        const wchar_t* at = wide.data();
        auto left = static_cast<DWORD>(wide.size());
        while (left > 0) {
            DWORD written = 0;
            if (WriteConsoleW(h, at, left, &written, nullptr) == FALSE || written == 0) {
                return;
            }
            at += written;
            left -= written;
        }
    } catch (...) {
        // Out of memory for the conversion: the output is dropped, as the contract says.
    }
}

} // namespace sayquill::platform
