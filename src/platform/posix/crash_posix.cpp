// SPDX-License-Identifier: MIT
// Call traces with glibc's backtrace(), and reports of fatal signals.
#include "platform/crash.h"
#include "platform/crash_internal.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace sayquill::platform {
namespace {

// "binary(_ZN8sayquill3fooEv+0x1a) [0x55d1]" -> "binary(sayquill::foo()+0x1a) [0x55d1]"
std::string demangle_frame(const char* frame) {
    std::string line(frame);
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) {
        return line;
    }
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                     &std::free);
    if (status != 0 || !name) {
        return line;
    }
    return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

void on_fatal_signal(int sig) {
    static volatile std::sig_atomic_t entered = 0;
    if (entered == 0) {
        entered = 1;
        // Not async-signal-safe, but the process is lost anyway and the report is worth the risk.
        std::string report = stack_trace(1);
        report += "FatalSignal: ";
        report += sigabbrev_np(sig) ? std::string("SIG") + sigabbrev_np(sig) : std::to_string(sig);
        report += " (";
        report += sigdescr_np(sig) ? sigdescr_np(sig) : "unknown signal";
        report += ")";
        report_fatal(report);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

std::string stack_trace(int skip) {
    std::array<void*, 64> frames{};
    const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames.data(), n), &std::free);
    std::string out;
    if (!names) {
        return out;
    }
    // Sanitizers wrap backtrace() in frames of their own, so find our caller's frame instead of counting.
    void* caller = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < n; ++i) {
        if (frames[static_cast<std::size_t>(i)] == caller) {
            first = i;
            break;
        }
    }
    for (int i = first + skip; i < n; ++i) {
        out += "  at ";
        out += demangle_frame(names.get()[i]);
        out += '\n';
    }
    return out;
}

namespace {

std::array<int, 2> termination_pipe{-1, -1};

void on_termination_signal(int sig) {
    const auto byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(termination_pipe[1], &byte, 1);
}

} // namespace

void drain_termination_requests() {
    if (termination_pipe[0] < 0) {
        return;
    }
    char byte = 0;
    while (::read(termination_pipe[0], &byte, 1) == 1) {
    }
}

int termination_request_fd() {
    if (termination_pipe[0] >= 0) {
        return termination_pipe[0];
    }
    if (::pipe2(termination_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction sa {};
        sa.sa_handler = on_termination_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
    return termination_pipe[0];
}

void install_fatal_handlers() {
    install_terminate_handler();
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(sig, &sa, nullptr);
    }
}

} // namespace sayquill::platform
