// SPDX-License-Identifier: MIT
// Which operating system the program runs on, for the texts that name it or its parts.
#pragma once

#include <cstdint>

namespace sayquill::platform {

enum class SystemKind : std::uint8_t { Windows, Linux };

/// The system of this build. Thread: any.
[[nodiscard]] SystemKind system_kind();

} // namespace sayquill::platform
