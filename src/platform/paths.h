// SPDX-License-Identifier: MIT
// Per-user folders and the program's own location, as the operating system names them; environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sayquill::platform {

/// The value of an environment variable as UTF-8; absent when the variable is not set.
/// Thread: any. Never fails.
std::optional<std::string> environment(const char* name);

/// Sets the variable `name` to `value` (both ASCII) in this process's environment, unless it is already set: both
/// where the C library's `getenv` reads it (OpenMP, for one) and where processes started from now on inherit it.
/// A failure leaves the variable unset. Thread: the main thread, before other threads read the environment.
void set_environment_if_unset(const char* name, const char* value) noexcept;

/// The folder under which the settings folder is made: `APPDATA` when it is set and not empty;
/// otherwise on Windows the user's home folder, on Linux `$XDG_CONFIG_HOME` when set and not empty, else
/// `~/.config`. Nothing is created. Thread: any.
std::filesystem::path settings_base_dir();

/// The user's home folder (Windows: `USERPROFILE`, else the profile folder; POSIX: `HOME`, else the password
/// database). Empty when none can be found. Thread: any.
std::filesystem::path home_dir();

/// The folder under which per-user caches go: Windows `LOCALAPPDATA` (else the home folder's AppData\Local),
/// POSIX `$XDG_CACHE_HOME` when set and not empty, else `~/.cache`. Nothing is created. Thread: any.
std::filesystem::path cache_base_dir();

/// Full path of the running executable; empty when the system cannot tell. Thread: any.
std::filesystem::path executable_path();

/// The command-line arguments after the program's name, in UTF-8: `argv` itself on POSIX; on Windows read from
/// the wide command line, since `argv` there is in the ANSI code page, which loses every character it lacks and
/// which the rest of the program would take for UTF-8. Thread: any.
std::vector<std::string> command_arguments(int argc, char** argv);

} // namespace sayquill::platform
