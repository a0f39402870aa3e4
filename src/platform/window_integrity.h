// SPDX-License-Identifier: MIT
// The foreground window's process: whether it runs above ours (Windows drops synthetic input into a window of a
// process at a higher integrity level, an administrator's console or an installer, without any error), and the
// names of its program, which a dictation mode may list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sayquill::platform {

enum class Elevation {
    NotHigher, ///< typing can reach the window (also: no foreground window, or a system without the notion)
    Higher,    ///< typed input would be dropped
    Unknown,   ///< the levels could not be read; callers type as usual
};

/// A process's integrity level: the relative id of its token's mandatory label (0x2000 medium, 0x3000 high,
/// 0x4000 system), or none with the OS error that stopped the reading.
struct IntegrityLevel {
    std::optional<std::uint32_t> level;
    unsigned long error = 0;
};

/// The OS error a process at a lower level gets when it asks for the token of one above it.
inline constexpr unsigned long ACCESS_DENIED_ERROR = 5;

/// The decision from the two readings. A target whose token we may not read is taken as higher: that refusal
/// is what a process of a higher level gives one of a lower level.
[[nodiscard]] Elevation compare_integrity(const IntegrityLevel& target, const IntegrityLevel& own);

/// The level of the process with this id.
[[nodiscard]] IntegrityLevel process_integrity_level(std::uint32_t pid);
/// The level of this process.
[[nodiscard]] IntegrityLevel own_integrity_level();
/// The foreground window's process against ours; NotHigher without a foreground window. X11: NotHigher.
[[nodiscard]] Elevation foreground_elevation();

/// The names of the program whose window has the keyboard focus, in UTF-8, the one to show first. Windows: the
/// executable's file name ("telegram.exe"). X11: the WM_CLASS class and instance names ("TelegramDesktop",
/// "telegram-desktop") of the client window that has the focus, holds it in a child, or sits in the focused frame
/// of the window manager; the instance only when it differs from the class in more than case. Empty when no window
/// has the focus or its program cannot be told. Thread: any; each call stands alone.
[[nodiscard]] std::vector<std::string> foreground_program();

} // namespace sayquill::platform
