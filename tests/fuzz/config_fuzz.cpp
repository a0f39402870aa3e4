// SPDX-License-Identifier: MIT
// Fuzz target: any bytes as config.json must give a complete record without a crash, hang or escaping error.
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sayquill::Config cfg;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool parsed = cfg.read_bytes(bytes);
    // Whatever was read must write out again and read back to the same record.
    const std::string text = cfg.to_bytes();
    sayquill::Config again;
    if (!again.read_bytes(text) || again.to_bytes() != text) {
        __builtin_trap();
    }
    (void)parsed;
    (void)cfg.current_mode();
    (void)cfg.snapshot();
    return 0;
}
