// SPDX-License-Identifier: MIT
// Crash reports: call traces, exception kind names, and guards for threads and fatal errors.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace sayquill::platform {

/// Receives one whole report: the call trace, then a last line "{kind}: {message}". Thread: the failing one.
using CrashSink = std::function<void(const std::string& report)>;

/// Sets where reports go (the application sends them to its log). Before this, reports go to stderr.
void set_crash_sink(CrashSink sink);

/// The class name of an exception without its namespace ("TimeoutError"); for a non-class type its name.
/// Must be called inside a catch block. Thread: any.
std::string current_exception_kind();

/// "{kind}: {message}" of the exception being handled. Must be called inside a catch block.
std::string describe_current_exception();

/// The call trace of the calling thread as text, one frame a line, without the innermost `skip` frames of
/// this module. Empty where the platform gives none. Thread: any.
std::string stack_trace(int skip = 0);

/// Builds the report of the exception being handled (trace, then "{kind}: {message}") and hands it to the
/// sink. Must be called inside a catch block; never throws.
void report_current_exception() noexcept;

/// Runs `fn`; an exception that escapes it becomes one report and goes no further.
template <class Fn> void run_guarded(Fn&& fn) noexcept {
    try {
        std::forward<Fn>(fn)();
    } catch (...) {
        report_current_exception();
    }
}

/// Starts a thread whose body runs inside the crash guard: an error ends that thread only.
template <class Fn> [[nodiscard]] std::thread guarded_thread(Fn&& fn) {
    return std::thread([body = std::forward<Fn>(fn)]() mutable { run_guarded(body); });
}

/// A function that puts back what the program changed in the system (the playback volume). Must not throw.
using FatalCleanup = void (*)() noexcept;

/// Adds `cleanup` to those that a fatal report (std::terminate, a fatal signal, an unhandled SEH exception)
/// runs after the report, before the process ends. Holds up to 8; later ones are ignored. Thread: any.
void add_fatal_cleanup(FatalCleanup cleanup);

/// A descriptor that becomes readable, with one byte per request, when the session asks the program to end
/// (SIGTERM, SIGINT or SIGHUP on POSIX), so that it can quit as from its own menu. The handlers are installed by
/// the first call. -1 on Windows, where the end of a session reaches the program as window messages.
/// Thread: the GUI thread, once.
int termination_request_fd();

/// Reads every request byte waiting on `termination_request_fd()`, so that its notifier calms down. Never blocks;
/// nothing to do on Windows. Thread: the GUI thread.
void drain_termination_requests();

/// Reports what no guard catches: std::terminate (an exception thrown past noexcept or out of a plain thread),
/// and fatal signals (Linux) or unhandled SEH exceptions (Windows). The process still ends afterwards.
void install_fatal_handlers();

} // namespace sayquill::platform
