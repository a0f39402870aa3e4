// SPDX-License-Identifier: MIT
// The CPU variant's checks that the processors here cannot show: a system that does not save a register set, and
// the log's name of each variant.
#include "speech/backends.h"

#include <gtest/gtest.h>
#include <vector>

namespace sayquill::backends {
namespace {

TEST(Backends, AVariantRunsOnlyWhereTheSystemSavesTheRegistersItUses) {
    const platform::SavedRegisters none{};
    const platform::SavedRegisters avx{true, false, false};
    const platform::SavedRegisters avx512{true, true, false};
    const platform::SavedRegisters all{true, true, true};
    struct Case {
        const char* variant;
        platform::SavedRegisters saved;
        bool runs;
    };
    const std::vector<Case> cases{
        {"x64", none, true},           {"sse42", none, true},
        {"sandybridge", none, false},  {"haswell", avx, true},
        {"alderlake", avx, true},      {"skylakex", avx, false},
        {"zen4", avx512, true},        {"sapphirerapids", avx512, false},
        {"sapphirerapids", all, true}, {"some-new-one", avx512, false},
        {"some-new-one", all, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_registers_saved(c.variant, c.saved), c.runs) << c.variant;
    }
}

TEST(Backends, TheLogNamesTheVariantWithWhatSetsItApart) {
    struct Case {
        CpuVariant variant;
        const char* text;
    };
    const std::vector<Case> cases{
        {{"sapphirerapids",
          {"SSE3", "SSSE3", "AVX", "AVX2", "F16C", "FMA", "BMI2", "AVX512", "AVX512_VBMI", "AVX512_VNNI", "AVX512_BF16",
           "AMX_INT8", "OPENMP", "REPACK"}},
         "sapphirerapids (AVX-512, VNNI, BF16, AMX)"},
        {{"alderlake", {"SSE3", "SSSE3", "AVX", "AVX_VNNI", "AVX2", "F16C", "FMA", "BMI2", "OPENMP"}},
         "alderlake (AVX2, VNNI)"},
        {{"sandybridge", {"SSE3", "SSSE3", "AVX", "OPENMP"}}, "sandybridge (AVX)"},
        {{"sse42", {"SSE3", "SSSE3", "OPENMP"}}, "sse42 (SSE4.2)"},
        {{"x64", {"OPENMP"}}, "x64 (SSE2)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.variant), c.text);
    }
}

} // namespace
} // namespace sayquill::backends
