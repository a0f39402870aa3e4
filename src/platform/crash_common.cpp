// SPDX-License-Identifier: MIT
// The platform-independent half of crash reporting: the sink, kind names and the terminate handler.
#include "platform/crash.h"
#include "platform/crash_internal.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>
#endif

namespace sayquill::platform {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

CrashSink& sink() {
    static CrashSink s;
    return s;
}

// "class sayquill::speech::TimeoutError" / "sayquill::TimeoutError" -> "TimeoutError"
std::string strip_scope(std::string name) {
    for (const char* prefix : {"class ", "struct ", "enum "}) {
        const std::string p(prefix);
        if (name.rfind(p, 0) == 0) {
            name.erase(0, p.size());
        }
    }
    // Only scopes outside any template argument list count.
    int depth = 0;
    std::size_t cut = std::string::npos;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') {
            ++depth;
        } else if (name[i] == '>') {
            --depth;
        } else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') {
            cut = i + 2;
        }
    }
    return cut == std::string::npos ? name : name.substr(cut);
}

std::string demangle(const char* mangled) {
#if defined(__GNUC__) || defined(__clang__)
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) {
        std::string result(out);
        std::free(out); // NOLINT(cppcoreguidelines-no-malloc): the ABI hands out malloc'd memory
        return result;
    }
#endif
    return mangled;
}

constexpr std::size_t MAX_FATAL_CLEANUPS = 8;
std::array<std::atomic<FatalCleanup>, MAX_FATAL_CLEANUPS> fatal_cleanups{};
std::atomic<std::size_t> fatal_cleanup_count{0};
std::atomic<bool> fatal_cleanups_ran{false};

[[noreturn]] void on_terminate() noexcept {
    if (std::current_exception()) {
        report_current_exception();
    } else {
        std::string report = stack_trace(1);
        report += "Terminate: std::terminate called without an active exception";
        try {
            std::lock_guard lock(sink_mutex());
            if (sink()) {
                sink()(report);
            }
        } catch (...) {
        }
    }
    run_fatal_cleanups();
    std::_Exit(3);
}

} // namespace

void set_crash_sink(CrashSink s) {
    std::lock_guard lock(sink_mutex());
    sink() = std::move(s);
}

std::string current_exception_kind() {
#if defined(__GNUC__) || defined(__clang__)
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
        return strip_scope(demangle(t->name()));
    }
    return "Unknown";
#else
    try {
        throw;
    } catch (const std::exception& e) {
        return strip_scope(typeid(e).name());
    } catch (...) {
        return "Unknown";
    }
#endif
}

std::string describe_current_exception() {
    std::string kind = current_exception_kind();
    std::string message;
    try {
        throw;
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "an error that carries no message";
    }
    return kind + ": " + message;
}

void report_current_exception() noexcept {
    try {
        std::string report = stack_trace(1);
        report += describe_current_exception();
        CrashSink target;
        {
            std::lock_guard lock(sink_mutex());
            target = sink();
        }
        if (target) {
            target(report);
        } else {
            std::fprintf(stderr, "CRASHED: %s\n", report.c_str());
        }
    } catch (...) {
        std::fputs("CRASHED: (the crash report itself failed)\n", stderr);
    }
}

void report_fatal(const std::string& report) noexcept {
    try {
        CrashSink target;
        {
            // A fatal error may strike while the sink is being set; do not wait for that lock.
            std::unique_lock lock(sink_mutex(), std::try_to_lock);
            if (lock.owns_lock()) {
                target = sink();
            }
        }
        if (target) {
            target(report);
        } else {
            std::fprintf(stderr, "CRASHED: %s\n", report.c_str());
        }
    } catch (...) {
    }
    run_fatal_cleanups();
}

void add_fatal_cleanup(FatalCleanup cleanup) {
    const std::size_t slot = fatal_cleanup_count.fetch_add(1);
    if (slot < MAX_FATAL_CLEANUPS) {
        fatal_cleanups[slot].store(cleanup);
    }
}

void run_fatal_cleanups() noexcept {
    // A second fatal error inside a cleanup must not run them again.
    if (fatal_cleanups_ran.exchange(true)) {
        return;
    }
    for (auto& slot : fatal_cleanups) {
        if (const FatalCleanup cleanup = slot.load()) {
            cleanup();
        }
    }
}

void install_terminate_handler() {
    std::set_terminate(on_terminate);
}

} // namespace sayquill::platform
