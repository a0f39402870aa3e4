// SPDX-License-Identifier: MIT
// Linux needs no set-up: the CUDA packages register their libraries with the dynamic loader.
#include "platform/gpu_runtime.h"

namespace sayquill::platform {

void add_nvidia_dll_dirs() noexcept {}

} // namespace sayquill::platform

#include <dlfcn.h>

namespace sayquill::platform {

bool cublas_loadable() noexcept {
    void* h = ::dlopen("libcublas.so.12", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        return false;
    }
    ::dlclose(h);
    return true;
}

} // namespace sayquill::platform
