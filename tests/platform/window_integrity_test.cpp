// SPDX-License-Identifier: MIT
// The elevated-window check: the decision from two readings on every platform, and on Windows the token calls
// themselves (under Wine, whose processes all run at one level).
#include "platform/window_integrity.h"
#include "platform_test_support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/child_process.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>
#endif

namespace sayquill::platform {
namespace {

struct CompareRow {
    const char* name;
    IntegrityLevel target;
    IntegrityLevel own;
    Elevation expected;
};

class CompareIntegrity : public testing::TestWithParam<CompareRow> {};

TEST_P(CompareIntegrity, Decides) {
    const CompareRow& row = GetParam();
    EXPECT_EQ(compare_integrity(row.target, row.own), row.expected);
}

constexpr std::uint32_t MEDIUM = 0x2000;
constexpr std::uint32_t HIGH = 0x3000;
constexpr std::uint32_t SYSTEM = 0x4000;

INSTANTIATE_TEST_SUITE_P(
    Table, CompareIntegrity,
    testing::Values(CompareRow{"administrator_console_over_user", {HIGH, 0}, {MEDIUM, 0}, Elevation::Higher},
                    CompareRow{"system_over_administrator", {SYSTEM, 0}, {HIGH, 0}, Elevation::Higher},
                    CompareRow{"same_level", {MEDIUM, 0}, {MEDIUM, 0}, Elevation::NotHigher},
                    CompareRow{"lower_level", {MEDIUM, 0}, {HIGH, 0}, Elevation::NotHigher},
                    CompareRow{"token_refused", {std::nullopt, ACCESS_DENIED_ERROR}, {MEDIUM, 0}, Elevation::Higher},
                    CompareRow{"target_gone", {std::nullopt, 87}, {MEDIUM, 0}, Elevation::Unknown},
                    CompareRow{"own_unreadable", {HIGH, 0}, {std::nullopt, 1}, Elevation::Unknown}),
    platform_test::CaseName{});

#ifdef _WIN32

using namespace std::chrono_literals;

TEST(WindowIntegrityWin32, TokensOfThisProcessAndOthers) {
    const IntegrityLevel own = own_integrity_level();
    ASSERT_TRUE(own.level) << "error " << own.error;
    // Wine has no integrity levels but answers every token with one label; Windows gives a user low..high.
    EXPECT_GE(*own.level, 0x1000U);
    EXPECT_LE(*own.level, 0x4000U);
    std::printf("own integrity level: 0x%X\n", static_cast<unsigned>(*own.level));

    const IntegrityLevel self = process_integrity_level(GetCurrentProcessId());
    EXPECT_EQ(self.level, own.level);

    const IntegrityLevel gone = process_integrity_level(0xFFFFFFF0U);
    EXPECT_FALSE(gone.level);
    EXPECT_NE(gone.error, 0UL);
    EXPECT_NE(compare_integrity(gone, own), Elevation::Higher) << "a vanished window's process is not elevated";
}

// Starts the child helper, as `program`, with its window in front; returns the window (null when it did not come
// up in front).
HWND child_window_in_front(std::unique_ptr<ChildProcess>& child, const std::string& program) {
    child = start_process({program, "window"});
    HWND window = nullptr;
    for (int i = 0; i < 200 && window == nullptr; ++i) {
        window = FindWindowW(L"STATIC", L"sayquill child window");
        std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; window != nullptr && i < 100 && GetForegroundWindow() != window; ++i) {
        SetForegroundWindow(window);
        std::this_thread::sleep_for(50ms);
    }
    return window != nullptr && GetForegroundWindow() == window ? window : nullptr;
}

TEST(WindowIntegrityWin32, ForegroundWindowOfAChildAtOurLevel) {
    std::unique_ptr<ChildProcess> child;
    const HWND window = child_window_in_front(child, SAYQUILL_CHILD_HELPER);
    ASSERT_NE(window, nullptr) << "the child's window did not come up in front";
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    EXPECT_EQ(static_cast<long>(pid), child->pid());

    EXPECT_EQ(process_integrity_level(pid).level, own_integrity_level().level);
    EXPECT_EQ(foreground_elevation(), Elevation::NotHigher);
    EXPECT_EQ(foreground_program(), std::vector<std::string>{SAYQUILL_CHILD_HELPER}) << "the file name alone";
    child->kill();
    EXPECT_TRUE(child->wait_for(30s));
}

TEST(WindowIntegrityWin32, ForegroundProgramNamedOutsideAscii) {
    const platform_test::TempDir dir;
    const std::filesystem::path copy = dir.path() / platform_test::path_of(u8"Блокнот заметок.exe");
    std::filesystem::copy_file(SAYQUILL_CHILD_HELPER, copy);
    std::unique_ptr<ChildProcess> child;
    const HWND window = child_window_in_front(child, platform_test::utf8(copy.u8string()));
    ASSERT_NE(window, nullptr) << "the child's window did not come up in front";
    EXPECT_EQ(foreground_program(), std::vector<std::string>{platform_test::utf8(u8"Блокнот заметок.exe")});
    child->kill();
    EXPECT_TRUE(child->wait_for(30s));
}

#else

TEST(WindowIntegrityX11, NothingIsElevated) {
    EXPECT_EQ(foreground_elevation(), Elevation::NotHigher);
    EXPECT_FALSE(own_integrity_level().level);
}

#endif

} // namespace
} // namespace sayquill::platform
