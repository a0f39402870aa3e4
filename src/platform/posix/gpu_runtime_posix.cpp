// SPDX-License-Identifier: MIT
// Linux needs no set-up: the CUDA packages register their libraries with the dynamic loader.
#include "platform/gpu_runtime.h"

namespace sayquill::platform {

void add_nvidia_dll_dirs() noexcept {}

} // namespace sayquill::platform
