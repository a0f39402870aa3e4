// SPDX-License-Identifier: MIT
// A clipboard's bytes through a pipe that another program reads or writes, with a time limit per wait.
#pragma once

#include <string>

namespace sayquill::platform::wayland {

/// A program that offers the clipboard and does not write it within this time is left out of the copy.
inline constexpr int READ_TIMEOUT_MS = 1000;
/// A program that asked for our content and stopped reading it.
inline constexpr int WRITE_TIMEOUT_MS = 1000;

/// Reads `fd` to its end into `bytes`; false on a time-out or an error.
bool read_all(int fd, std::string& bytes);
/// Writes `bytes` to `fd`; false when the reader stopped reading or went away.
bool write_all(int fd, const std::string& bytes);

} // namespace sayquill::platform::wayland
