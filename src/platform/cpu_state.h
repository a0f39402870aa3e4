// SPDX-License-Identifier: MIT
// Which of the processor's register sets the operating system saves and restores for each thread.
#pragma once

namespace sayquill::platform {

/// The extended register sets that the system has enabled (XCR0). An instruction set whose registers are not
/// among them faults even where the processor has it: a system without AVX support, or with AVX-512 switched off.
struct SavedRegisters {
    bool avx = false;    ///< the upper halves of the YMM registers
    bool avx512 = false; ///< the opmask registers and the ZMM registers' upper halves and upper sixteen
    bool amx = false;    ///< the tile configuration and tile data
};

/// Reads XCR0 where the system allows it (CPUID reports OSXSAVE); all false where it does not or on a
/// processor that is not x86-64. Thread: any. Never fails.
[[nodiscard]] SavedRegisters saved_registers() noexcept;

} // namespace sayquill::platform
