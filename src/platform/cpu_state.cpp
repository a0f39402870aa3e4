// SPDX-License-Identifier: MIT
// XCR0 through CPUID and XGETBV; the same on every x86-64 system.
#include "platform/cpu_state.h"

#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#elif defined(__x86_64__)
#include <cpuid.h>
#endif

namespace sayquill::platform {
namespace {

constexpr std::uint32_t OSXSAVE = 1U << 27;
constexpr std::uint64_t XCR0_SSE = 1U << 1;
constexpr std::uint64_t XCR0_AVX = 1U << 2;
constexpr std::uint64_t XCR0_AVX512 = (1U << 5) | (1U << 6) | (1U << 7);
constexpr std::uint64_t XCR0_AMX = (1U << 17) | (1U << 18);

bool has_osxsave() noexcept {
#if defined(_MSC_VER)
    int regs[4] = {};
    __cpuid(regs, 1);
    return (static_cast<std::uint32_t>(regs[2]) & OSXSAVE) != 0;
#elif defined(__x86_64__)
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & OSXSAVE) != 0;
#else
    return false;
#endif
}

std::uint64_t xcr0() noexcept {
#if defined(_MSC_VER)
    return _xgetbv(0);
#elif defined(__x86_64__)
    // The instruction itself, so that no compiler flag for XSAVE is needed to build this file.
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
#else
    return 0;
#endif
}

} // namespace

SavedRegisters saved_registers() noexcept {
    if (!has_osxsave()) {
        return {};
    }
    const std::uint64_t enabled = xcr0();
    const auto all = [enabled](std::uint64_t bits) { return (enabled & bits) == bits; };
    const bool avx = all(XCR0_SSE | XCR0_AVX);
    return SavedRegisters{avx, avx && all(XCR0_AVX512), all(XCR0_AMX)};
}

} // namespace sayquill::platform
