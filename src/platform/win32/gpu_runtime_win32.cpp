// SPDX-License-Identifier: MIT
// The CUDA runtime's DLL folders on the DLL search path and at the front of PATH.
#include "platform/gpu_runtime.h"

#include <filesystem>
#include <optional>
#include <string>
#include <windows.h>

namespace sayquill::platform {
namespace {

std::optional<std::wstring> env(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        return std::nullopt;
    }
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    if (got == 0 || got >= n) {
        return std::nullopt;
    }
    value.resize(got);
    return value;
}

void add_dir(const wchar_t* root_variable) noexcept {
    try {
        const auto root = env(root_variable);
        if (!root || root->empty()) {
            return;
        }
        const std::filesystem::path bin = std::filesystem::path(*root) / L"bin";
        std::error_code ec;
        if (!std::filesystem::is_directory(bin, ec)) {
            return;
        }
        // AddDllDirectory covers LoadLibraryEx with the default search flags; the CUDA backend's own lookup of
        // cuBLAS uses the plain search order, which reads PATH.
        (void)AddDllDirectory(bin.c_str());
        const std::wstring path = env(L"PATH").value_or(L"");
        const std::wstring front = bin.wstring() + (path.empty() ? L"" : L";" + path);
        (void)SetEnvironmentVariableW(L"PATH", front.c_str());
    } catch (...) {
        // One runtime that cannot be added must not stop the next.
    }
}

} // namespace

void add_nvidia_dll_dirs() noexcept {
    add_dir(L"CUDA_PATH");
    add_dir(L"CUDNN_PATH");
}

} // namespace sayquill::platform

namespace sayquill::platform {

bool cublas_loadable() noexcept {
    HMODULE h = LoadLibraryW(L"cublas64_12.dll");
    if (h == nullptr) {
        return false;
    }
    FreeLibrary(h);
    return true;
}

} // namespace sayquill::platform
