// SPDX-License-Identifier: MIT
// Call traces with CaptureStackBackTrace, and reports of unhandled SEH exceptions.
#include "platform/crash.h"
#include "platform/crash_internal.h"
#include "platform/win32/text_win32.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <windows.h>

namespace sayquill::platform {
namespace {

// The file name of the module that holds `address`; empty when none does.
std::wstring module_name(const void* address, std::uintptr_t& base) {
    HMODULE module = nullptr;
    // Wine answers a null address with the main module, so a jump to null would look like a frame in it.
    if (address == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        module == nullptr) {
        return {};
    }
    std::array<wchar_t, MAX_PATH> path{};
    const DWORD n = GetModuleFileNameW(module, path.data(), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    std::wstring_view name(path.data(), n);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) {
        name.remove_prefix(slash + 1);
    }
    base = reinterpret_cast<std::uintptr_t>(module);
    return std::wstring(name);
}

// "Sayquill.exe+0x1a2b": without symbol files, the module and the offset are what locate a frame.
std::string locate(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::uintptr_t base = 0;
    const std::wstring module = module_name(address, base);
    std::array<char, 32> text{};
    if (module.empty() || at < base) {
        std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(at));
        return text.data();
    }
    std::snprintf(text.data(), text.size(), "+0x%llx", static_cast<unsigned long long>(at - base));
    return to_utf8(module) + text.data();
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            std::string report = stack_trace(0);
            std::array<char, 40> code{};
            std::snprintf(code.data(), code.size(), "SehException: code 0x%08lX at ",
                          info->ExceptionRecord->ExceptionCode);
            report += code.data();
            report += locate(info->ExceptionRecord->ExceptionAddress);
            report_fatal(report);
        } catch (...) {
        }
    }
    // Let the system end the process as it would without us (error reporting, debugger).
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

std::string stack_trace(int skip) {
    // Frames to skip plus frames to capture must stay below 63 (the documented limit of older systems).
    constexpr DWORD MAX_TOTAL_FRAMES = 62;
    const DWORD skipped = 1 + static_cast<DWORD>(skip < 0 ? 0 : skip); // 1: this function itself
    if (skipped >= MAX_TOTAL_FRAMES) {
        return {};
    }
    std::array<void*, MAX_TOTAL_FRAMES> frames{};
    const WORD n = CaptureStackBackTrace(skipped, MAX_TOTAL_FRAMES - skipped, frames.data(), nullptr);
    std::string out;
    for (WORD i = 0; i < n; ++i) {
        // Wine goes on past the thread's start with a null frame and garbage; Windows ends there.
        if (frames[i] == nullptr) {
            break;
        }
        out += "  at ";
        out += locate(frames[i]);
        out += '\n';
    }
    return out;
}

int termination_request_fd() {
    return -1;
}

void drain_termination_requests() {}

void install_fatal_handlers() {
    install_terminate_handler();
    SetUnhandledExceptionFilter(on_unhandled_exception);
}

} // namespace sayquill::platform
