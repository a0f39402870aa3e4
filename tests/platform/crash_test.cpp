// SPDX-License-Identifier: MIT
// Kind names, guarded threads and fatal-error reports, with the real trace of the running platform.
#include "platform/crash.h"
#include "platform_test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sayquill {
namespace speech {
struct TimeoutError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Outer {
    struct InnerError : std::logic_error {
        using std::logic_error::logic_error;
    };
};
} // namespace speech

namespace platform {
namespace {

struct LocalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

struct KindCase {
    const char* name;
    void (*raise)();
    const char* kind;
};

class ExceptionKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(ExceptionKindTest, IsTheClassNameWithoutItsScope) {
    try {
        GetParam().raise();
    } catch (...) {
        EXPECT_EQ(current_exception_kind(), GetParam().kind);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ExceptionKindTest,
    testing::Values(KindCase{"Namespaced", [] { throw speech::TimeoutError("late"); }, "TimeoutError"},
                    KindCase{"Nested", [] { throw speech::Outer::InnerError("inner"); }, "InnerError"},
                    KindCase{"StandardLibrary", [] { throw std::runtime_error("std"); }, "runtime_error"},
                    KindCase{"AnonymousNamespace", [] { throw LocalError("local"); }, "LocalError"},
                    KindCase{"NotAClass", [] { throw 42; }, "int"}),
    platform_test::CaseName());

/// Collects the reports of one test and restores the default sink afterwards.
class CrashSinkTest : public testing::Test {
  protected:
    void SetUp() override {
        set_crash_sink([this](const std::string& report) {
            const std::scoped_lock lock(mutex_);
            reports_.push_back(report);
        });
    }
    void TearDown() override { set_crash_sink(nullptr); }

    std::vector<std::string> reports() {
        const std::scoped_lock lock(mutex_);
        return reports_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> reports_;
};

struct GuardCase {
    const char* name;
    void (*raise)();
    const char* last_line;
};

class GuardedThreadTest : public CrashSinkTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(GuardedThreadTest, DeliversOneReportEndingInKindAndMessage) {
    std::thread worker = guarded_thread(GetParam().raise);
    worker.join();

    const auto got = reports();
    ASSERT_EQ(got.size(), 1U);
    const auto lines = lines_of(got.front());
    ASSERT_GE(lines.size(), 2U) << got.front();
    EXPECT_EQ(lines.back(), GetParam().last_line);
    // The trace comes first and shows frames of this program.
    EXPECT_EQ(lines.front().rfind("  at ", 0), 0U) << got.front();
    EXPECT_NE(got.front().find("platform_test"), std::string::npos) << got.front();
}

INSTANTIATE_TEST_SUITE_P(Errors, GuardedThreadTest,
                         testing::Values(GuardCase{"StandardError", [] { throw std::runtime_error("disk full"); },
                                                   "runtime_error: disk full"},
                                         GuardCase{"OwnError", [] { throw speech::TimeoutError("no answer in 5 s"); },
                                                   "TimeoutError: no answer in 5 s"},
                                         GuardCase{"NotAnException", [] { throw 42; },
                                                   "int: an error that carries no message"}),
                         platform_test::CaseName());

// Keeps stack_trace() below a chain of `depth` frames of its own so that `skip` can be checked against them.
#if defined(_MSC_VER)
__declspec(noinline)
#else
[[gnu::noinline]]
#endif
    std::string trace_below(int depth, int skip) {
    static volatile int calls = 0;
    std::string trace = depth == 0 ? stack_trace(skip) : trace_below(depth - 1, skip);
    calls = calls + 1; // no tail call: each level keeps its frame
    return trace;
}

TEST(StackTraceTest, SkipDropsExactlyThatManyInnermostFrames) {
    std::vector<std::vector<std::string>> traces;
    for (int depth = 0; depth <= 3; ++depth) {
        traces.push_back(lines_of(trace_below(depth, depth))); // one call site for every depth
    }
    ASSERT_GE(traces[0].size(), 3U);
    for (std::size_t depth = 1; depth < traces.size(); ++depth) {
        SCOPED_TRACE(depth);
        // Below the innermost kept frame, every trace is the same chain of callers.
        ASSERT_EQ(traces[depth].size(), traces[0].size());
        EXPECT_TRUE(std::equal(traces[depth].begin() + 1, traces[depth].end(), traces[0].begin() + 1));
        // The innermost kept frame is the recursive call in trace_below, not the call of stack_trace().
        EXPECT_NE(traces[depth][0], traces[0][0]);
        EXPECT_EQ(traces[depth][0], traces[1][0]);
    }
}

// A fatal error ends the process; a death test runs it in a child. The sink ends the child right after the
// report, because what follows is the system's business (under Wine it would start the debugger).
[[noreturn]] void print_and_exit(const std::string& report) {
    std::fputs(report.c_str(), stderr);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    std::_Exit(7);
}

class FatalHandlersDeathTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // GoogleTest built with MSVC would itself catch the SEH exception of the child before our filter.
        GTEST_FLAG_SET(catch_exceptions, false);
    }
    void TearDown() override {
        GTEST_FLAG_SET(death_test_style, death_test_style_);
        GTEST_FLAG_SET(catch_exceptions, catch_exceptions_);
    }

  private:
    std::string death_test_style_ = GTEST_FLAG_GET(death_test_style);
    bool catch_exceptions_ = GTEST_FLAG_GET(catch_exceptions);
};

TEST_F(FatalHandlersDeathTest, AnExceptionOutOfAPlainThreadIsReported) {
    EXPECT_EXIT(
        {
            install_fatal_handlers();
            std::thread plain([] { throw speech::TimeoutError("nobody caught this"); });
            plain.join();
        },
        testing::ExitedWithCode(3), "TimeoutError: nobody caught this");
}

TEST_F(FatalHandlersDeathTest, AnAccessViolationIsReported) {
#ifdef _WIN32
    const char* expected = R"(SehException: code 0xC0000005 at platform_test\.exe\+0x\w+)";
#else
    const char* expected = "FatalSignal: SIGSEGV";
#endif
    EXPECT_EXIT(
        {
            set_crash_sink(print_and_exit);
            install_fatal_handlers();
            static volatile std::uintptr_t nowhere = 0;
            // The fault is the point: a write through address 0 that the compiler cannot see coming.
            *reinterpret_cast<volatile int*>(nowhere) = 1; // NOLINT(performance-no-int-to-ptr)
        },
        testing::ExitedWithCode(7), expected);
}

} // namespace
} // namespace platform
} // namespace sayquill
