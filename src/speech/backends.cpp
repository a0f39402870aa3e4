// SPDX-License-Identifier: MIT
// Loading ggml's backends by full path and choosing the CPU variant.
#include "speech/backends.h"

#include "core/fs_path.h"
#include "platform/paths.h"
#include "platform/shared_library.h"

#include <algorithm>
#include <array>
#include <ggml-backend.h>
#include <memory>
#include <utility>

// The build names its backends: SAYQUILL_CPU_VARIANTS ("x64,sse42,...") and SAYQUILL_GPU_BACKENDS ("ggml-cuda" or "").

namespace sayquill::backends {
namespace {

using InitFn = ggml_backend_reg_t (*)();
using ScoreFn = int (*)();

std::vector<std::string> split(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

bool has(const std::vector<std::string>& features, std::string_view name) {
    return std::find(features.begin(), features.end(), name) != features.end();
}

std::vector<std::string> features_of(ggml_backend_reg_t reg) {
    std::vector<std::string> out;
    const auto get = reinterpret_cast<ggml_backend_get_features_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
    if (get == nullptr) {
        return out;
    }
    for (const ggml_backend_feature* f = get(reg); f != nullptr && f->name != nullptr; ++f) {
        out.emplace_back(f->name);
    }
    return out;
}

std::filesystem::path own_folder() {
    return platform::executable_path().parent_path();
}

void load_gpu_backends(const std::filesystem::path& folder) {
    for (const auto& stem : split(SAYQUILL_GPU_BACKENDS)) {
        try {
            auto library = platform::open_library(folder / platform::library_file_name(stem));
            const auto init = reinterpret_cast<InitFn>(library->symbol("ggml_backend_init"));
            if (ggml_backend_reg_t reg = init != nullptr ? init() : nullptr) {
                ggml_backend_register(reg);
                library->keep();
            }
        } catch (const platform::LibraryError&) {
            // No GPU backend (or no driver for it): the CPU serves, and the GPU choice reports that no device is
            // there.
        }
    }
}

struct Candidate {
    std::string name;
    std::unique_ptr<platform::SharedLibrary> library;
    int score = 0;
};

CpuVariant load_cpu_variant(const std::filesystem::path& folder) {
    std::vector<std::string> refused;
    std::vector<Candidate> candidates;
    for (auto& name : split(SAYQUILL_CPU_VARIANTS)) {
        const auto file = folder / platform::library_file_name("ggml-cpu-" + name);
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            refused.push_back(name + ": missing");
            continue;
        }
        try {
            auto library = platform::open_library(file);
            const auto score = reinterpret_cast<ScoreFn>(library->symbol("ggml_backend_score"));
            if (score == nullptr || library->symbol("ggml_backend_init") == nullptr) {
                refused.push_back(name + ": not a ggml backend");
                continue;
            }
            // ggml's score reads the processor's CPUID only: 0 when an instruction set the variant needs is absent.
            const int s = score();
            if (s == 0) {
                refused.push_back(name + ": the processor lacks its instructions");
                continue;
            }
            candidates.push_back(Candidate{std::move(name), std::move(library), s});
        } catch (const platform::LibraryError& e) {
            refused.push_back(name + ": " + e.what());
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    const platform::SavedRegisters saved = platform::saved_registers();
    for (auto& c : candidates) {
        // Before any of its code runs: ggml's own set-up already uses the variant's instructions.
        if (!_registers_saved(c.name, saved)) {
            refused.push_back(c.name + ": the system does not save the registers it uses");
            continue;
        }
        const auto init = reinterpret_cast<InitFn>(c.library->symbol("ggml_backend_init"));
        ggml_backend_reg_t reg = init();
        // Its code has run: unloading it now could leave the process with references into it.
        c.library->keep();
        if (reg == nullptr) {
            refused.push_back(c.name + ": its initialisation failed");
            continue;
        }
        ggml_backend_register(reg);
        return CpuVariant{c.name, features_of(reg)};
    }
    std::string list;
    for (const auto& r : refused) {
        list += (list.empty() ? "" : "; ") + r;
    }
    throw BackendError("no variant of ggml's CPU backend in " + to_utf8_text(folder) + " can run here (" + list + ")");
}

} // namespace

bool _registers_saved(std::string_view name, const platform::SavedRegisters& saved) {
    // ggml's variant names and the register sets their instructions use.
    struct Need {
        std::string_view name;
        bool avx;
        bool avx512;
        bool amx;
    };
    static constexpr std::array<Need, 14> NEEDS{{
        {"x64", false, false, false},
        {"sse42", false, false, false},
        {"sandybridge", true, false, false},
        {"ivybridge", true, false, false},
        {"piledriver", true, false, false},
        {"haswell", true, false, false},
        {"alderlake", true, false, false},
        {"skylakex", true, true, false},
        {"cannonlake", true, true, false},
        {"cascadelake", true, true, false},
        {"icelake", true, true, false},
        {"cooperlake", true, true, false},
        {"zen4", true, true, false},
        {"sapphirerapids", true, true, true},
    }};
    const auto it = std::find_if(NEEDS.begin(), NEEDS.end(), [name](const Need& n) { return n.name == name; });
    // A variant of another ggml: nothing known about it, so every register set is asked for.
    const Need need = it != NEEDS.end() ? *it : Need{name, true, true, true};
    return (!need.avx || saved.avx) && (!need.avx512 || saved.avx512) && (!need.amx || saved.amx);
}

void load_gpu() {
    static const bool once = [] {
        load_gpu_backends(own_folder());
        return true;
    }();
    (void)once;
}

const CpuVariant& load() {
    load_gpu();
    static const CpuVariant chosen = load_cpu_variant(own_folder());
    return chosen;
}

std::string describe(const CpuVariant& variant) {
    const auto& f = variant.features;
    std::vector<std::string> parts;
    if (has(f, "AVX512")) {
        parts.emplace_back("AVX-512");
    } else if (has(f, "AVX2")) {
        parts.emplace_back("AVX2");
    } else if (has(f, "AVX")) {
        parts.emplace_back("AVX");
    } else if (has(f, "SSSE3")) {
        // ggml lists SSE only up to SSSE3; the variants built with it have SSE4.2.
        parts.emplace_back("SSE4.2");
    } else {
        parts.emplace_back("SSE2");
    }
    if (has(f, "AVX512_VNNI") || has(f, "AVX_VNNI")) {
        parts.emplace_back("VNNI");
    }
    if (has(f, "AVX512_BF16")) {
        parts.emplace_back("BF16");
    }
    if (has(f, "AMX_INT8")) {
        parts.emplace_back("AMX");
    }
    std::string list;
    for (const auto& p : parts) {
        list += (list.empty() ? "" : ", ") + p;
    }
    return variant.name + " (" + list + ")";
}

} // namespace sayquill::backends
