// SPDX-License-Identifier: MIT
// The SendInput keyboard records that the Windows injector builds from characters and named keys.
#pragma once

#include "platform/key_injector.h"

#include <string_view>
#include <vector>
#include <windows.h>

namespace sayquill::platform::win32 {

/// The set-1 make code of a named key (the physical key of a standard keyboard): V 47, Control 29, Enter 28,
/// Escape 1.
[[nodiscard]] WORD scan_code(NamedKey key);

/// A scan-code record, key-down or key-up: KEYEVENTF_SCANCODE (8), with KEYEVENTF_KEYUP (10) for the up.
[[nodiscard]] INPUT scan_record(WORD scan, bool is_up);
/// A Unicode record of one UTF-16 code unit: KEYEVENTF_UNICODE (4), with KEYEVENTF_KEYUP (6) for the up.
[[nodiscard]] INPUT unicode_record(WORD unit, bool is_up);
/// Every record of a text: down and up of each UTF-16 code unit in order (high surrogate first); a line feed
/// becomes Shift+Enter by virtual key with scan codes (Shift 0x2A down, Enter 0x1C down and up, Shift up).
[[nodiscard]] std::vector<INPUT> text_records(std::u32string_view text);

} // namespace sayquill::platform::win32
