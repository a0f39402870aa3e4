// SPDX-License-Identifier: MIT
// The Run-key entry against the real registry, with HKEY_CURRENT_USER redirected to a scratch key so that the
// user's own Run entries are never touched.
#include "platform/autostart.h"
#include "platform_test_support.h"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <windows.h>

namespace sayquill::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

/// Points HKEY_CURRENT_USER of this process at a fresh key (with or without the Run key in it) and deletes
/// that key afterwards.
class ScratchCurrentUser final {
  public:
    explicit ScratchCurrentUser(bool with_run_key) {
        static int count = 0;
        name_ =
            L"Software\\Sayquill Tests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
        HKEY root = nullptr;
        EXPECT_EQ(
            RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr),
            ERROR_SUCCESS);
        if (with_run_key) {
            HKEY run = nullptr;
            EXPECT_EQ(RegCreateKeyExW(root, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(run);
        }
        EXPECT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root), ERROR_SUCCESS);
        RegCloseKey(root);
    }
    ScratchCurrentUser(const ScratchCurrentUser&) = delete;
    ScratchCurrentUser& operator=(const ScratchCurrentUser&) = delete;
    ~ScratchCurrentUser() {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegDeleteTreeW(HKEY_CURRENT_USER, name_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Sayquill Tests"); // only when no other run left keys in it
    }

  private:
    std::wstring name_;
};

struct RunValue {
    DWORD type = REG_NONE;
    std::wstring data;   // without the terminating NUL
    DWORD raw_bytes = 0; // as stored, which must include the terminating NUL
};

std::optional<RunValue> read_run_value() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &run) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    RunValue value;
    const LSTATUS raw = RegQueryValueExW(run, L"Sayquill", nullptr, nullptr, nullptr, &value.raw_bytes);
    RegCloseKey(run);
    if (raw != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::array<wchar_t, 1024> buffer{};
    DWORD bytes = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Sayquill", RRF_RT_ANY | RRF_NOEXPAND, &value.type, buffer.data(),
                     &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.data.assign(buffer.data(), bytes / sizeof(wchar_t));
    while (!value.data.empty() && value.data.back() == L'\0') {
        value.data.pop_back();
    }
    return value;
}

bool run_key_exists() {
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &run) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(run);
    return true;
}

struct ExeCase {
    const char* name;
    const wchar_t* exe;
};

class AutostartWin32Test : public testing::TestWithParam<ExeCase> {};

TEST_P(AutostartWin32Test, EnableWritesTheQuotedPathAsRegSz) {
    const ScratchCurrentUser user(true);
    const std::wstring exe = GetParam().exe;

    ASSERT_EQ(set_autostart_entry(true, exe), "");

    const auto value = read_run_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value->data, L"\"" + exe + L"\"");
    EXPECT_EQ(value->raw_bytes, (exe.size() + 3) * sizeof(wchar_t)); // two quotes and the NUL
}

INSTANTIATE_TEST_SUITE_P(Paths, AutostartWin32Test,
                         testing::Values(ExeCase{"WithBlanks", L"C:\\Program Files\\Sayquill\\Sayquill.exe"},
                                         ExeCase{"WithoutBlanks", L"C:\\Tools\\Sayquill\\Sayquill.exe"},
                                         ExeCase{"NonAscii", L"C:\\Users\\\u0410\u043d\u043d\u0430\\Sayquill.exe"}),
                         platform_test::CaseName());

TEST(AutostartWin32, EnablingTwiceKeepsOneValueWithTheLatestPath) {
    const ScratchCurrentUser user(true);
    ASSERT_EQ(set_autostart_entry(true, L"C:\\Old\\Sayquill.exe"), "");
    ASSERT_EQ(set_autostart_entry(true, L"C:\\New Place\\Sayquill.exe"), "");
    const auto value = read_run_value();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->data, L"\"C:\\New Place\\Sayquill.exe\"");
}

TEST(AutostartWin32, DisablingRemovesTheValueAndSucceedsWhenItIsMissing) {
    const ScratchCurrentUser user(true);
    ASSERT_EQ(set_autostart_entry(true, L"C:\\Sayquill\\Sayquill.exe"), "");

    EXPECT_EQ(set_autostart_entry(false, L"C:\\Sayquill\\Sayquill.exe"), "");
    EXPECT_FALSE(read_run_value().has_value());
    EXPECT_TRUE(run_key_exists()); // the value goes, the system's key stays

    EXPECT_EQ(set_autostart_entry(false, L"C:\\Sayquill\\Sayquill.exe"), "");
}

TEST(AutostartWin32, NeverCreatesTheRunKey) {
    const ScratchCurrentUser user(false);
    const std::string message = set_autostart_entry(true, L"C:\\Sayquill\\Sayquill.exe");
    EXPECT_NE(message.find("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"), std::string::npos)
        << message;
    EXPECT_FALSE(run_key_exists());
    // Without the key there is no entry to remove.
    EXPECT_EQ(set_autostart_entry(false, L"C:\\Sayquill\\Sayquill.exe"), "");
}

} // namespace
} // namespace sayquill::platform
