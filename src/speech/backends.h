// SPDX-License-Identifier: MIT
// ggml's backends, loaded from the program's own folder: the GPU's where built, and the best variant of the CPU
// backend that this processor and system can run.
#pragma once

#include "platform/cpu_state.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sayquill::backends {

/// No variant of the CPU backend can run here: each is missing, damaged, or needs what the processor or the
/// system lacks. The message lists every variant with its reason.
class BackendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The variant of ggml's CPU backend that runs, by ggml's name ("haswell"), with its instruction sets as ggml's
/// own feature list names them ("AVX2", "AVX512_VNNI", ...).
struct CpuVariant {
    std::string name;
    std::vector<std::string> features;
};

/// Loads the backends once per process from the folder of the running executable (by full path, never
/// through the search path or the current folder): the GPU backend where this build has one (its absence is
/// no failure), then of the CPU backend's variants the one with ggml's highest score for this processor whose
/// registers the system saves; one that is missing or does not load gives way to the next. Returns the CPU
/// variant in use. Throws BackendError when none runs. Thread: any.
const CpuVariant& load();

/// Only the GPU backend, as `load` does it; for a process that asks whether a GPU is there and runs nothing on
/// the CPU. Never fails. Thread: any.
void load_gpu();

/// "sapphirerapids (AVX-512, VNNI, BF16, AMX)": the name and the instruction sets that set it apart.
[[nodiscard]] std::string describe(const CpuVariant& variant);

/// Whether the registers that the variant `name` uses are among those the system saves. Exposed for its tests.
[[nodiscard]] bool _registers_saved(std::string_view name, const platform::SavedRegisters& saved);

} // namespace sayquill::backends
