// SPDX-License-Identifier: MIT
// Durable file writes: the data is on the disk before the call returns.
#pragma once

#include <filesystem>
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

} // namespace sayquill::platform
