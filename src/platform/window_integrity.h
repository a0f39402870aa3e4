// SPDX-License-Identifier: MIT
// Whether the foreground window belongs to a process above ours: Windows drops synthetic input into a window of
// a process at a higher integrity level (an administrator's console, an installer) without any error.
#pragma once

#include <cstdint>
#include <optional>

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

} // namespace sayquill::platform
