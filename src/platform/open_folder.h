// SPDX-License-Identifier: MIT
// Showing a folder in the user's file manager.
#pragma once

#include <filesystem>
#include <string>

namespace sayquill::platform {

/// Asks the desktop to show `folder` in its file manager (Windows: the shell's "open" verb, no error dialog;
/// Linux: `xdg-open` found on PATH, given up to two seconds to report a failure). A missing path or one that is
/// not a folder is refused before anything starts. Returns the empty text on success, else the failure's message
/// naming the folder, with the OS cause. Thread: GUI on Windows (the shell may use COM); any elsewhere.
std::string open_folder(const std::filesystem::path& folder);

} // namespace sayquill::platform
