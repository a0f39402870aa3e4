// SPDX-License-Identifier: MIT
// Making the NVIDIA CUDA runtime libraries findable in this process.
#pragma once

namespace sayquill::platform {

/// Windows: for the cuBLAS runtime, then cuDNN, finds the folder that holds its DLLs and, when it exists, adds it
/// to the DLL search directories and to the front of PATH, so PATH begins with cuDNN's folder, then cuBLAS's.
/// cuBLAS: `%CUDA_PATH%\bin` (set by the CUDA toolkit installer). cuDNN: `%CUDNN_PATH%\bin` when set. A runtime
/// that is not found is skipped. Linux: nothing; the loader finds libcublas.so.12 through the system's library
/// path (ldconfig) where the CUDA packages put it. Never fails.
void add_nvidia_dll_dirs() noexcept;

} // namespace sayquill::platform

namespace sayquill::platform {

/// Whether the cuBLAS 12 runtime loads through the ordinary library search (`cublas64_12.dll`,
/// `libcublas.so.12`). The library is released again. Never fails.
[[nodiscard]] bool cublas_loadable() noexcept;

} // namespace sayquill::platform
