// SPDX-License-Identifier: MIT
// Durable file writes: the data is on the disk before the call returns.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sayquill::platform {

/// Creates or truncates `path`, writes `bytes`, flushes them to the disk and closes the file.
/// Throws std::system_error whose message names the file and carries the OS cause. Thread: any.
void write_file_synced(const std::filesystem::path& path, std::string_view bytes);

/// Moves `from` over `to` in one step, replacing `to`, so that a reader sees either the old or the new file
/// whole (POSIX rename; Win32 MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
/// Throws std::system_error with the OS cause. Thread: any.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

/// Appends `bytes` to `path` (created when missing) with one write, then closes it. Returns false on any
/// failure; never throws. Thread: any; concurrent appends land whole.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

/// The line break of the platform's text files: "\r\n" on Windows, "\n" elsewhere.
std::string_view text_line_break() noexcept;

/// Whether the process's standard error is a terminal (a console on Windows), where a progress line can be
/// rewritten in place. Never fails. Thread: any.
bool stderr_is_terminal() noexcept;

/// The name under which the C library's narrow file functions (fopen, std::ifstream of a char string) open the
/// existing file `path`, for libraries that take no other: on POSIX its own bytes; on Windows its characters in
/// the ANSI code page (UTF-8 where the system uses it), or else its short (8.3) form when that is all in the code page.
/// Empty when neither exists (a character outside the code page on a volume without short names). Thread: any.
std::optional<std::string> c_library_file_name(const std::filesystem::path& path);

/// Where a standard stream is missing because a GUI-subsystem program was started from a command prompt (Windows
/// gives it none), the prompt's console takes its place, so that command-line output is seen there. Does nothing
/// where both streams exist, where there is no parent console, and on POSIX. Thread: the main thread, before any
/// output.
void attach_parent_console() noexcept;

/// Writes UTF-8 `text` to `stream` (stdout or stderr) and flushes it. A Windows console gets it as UTF-16, since
/// its code page would garble UTF-8 bytes, with escape sequences enabled; anything else gets the bytes as they are.
/// Output that cannot be written is dropped. Thread: any.
void write_standard(std::FILE* stream, std::string_view text) noexcept;

} // namespace sayquill::platform
