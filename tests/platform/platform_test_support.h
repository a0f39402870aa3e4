// SPDX-License-Identifier: MIT
// Environment overrides and scratch folders for the platform tests, on Windows and POSIX alike.
#pragma once

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace sayquill::platform_test {

/// Names the cases of a table test after the `name` field of their row.
struct CaseName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row>& row) const { return row.param.name; }
};

/// A UTF-8 literal as the path it names (u8 sources convert the same way on every platform).
inline std::filesystem::path path_of(std::u8string_view text) {
    return std::filesystem::path(text);
}

/// UTF-8 bytes of a u8 literal as a plain string.
inline std::string utf8(std::u8string_view text) {
    return {text.begin(), text.end()};
}

/// Sets (or, with nullopt, removes) a variable of the process environment for one scope and restores the old
/// value. Values are UTF-8. Windows: the process block that GetEnvironmentVariableW reads, not the C runtime's copy.
class ScopedEnv final {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(get()) {
        set(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { set(old_); }

  private:
#ifdef _WIN32
    static std::wstring wide(const std::string& utf8) {
        const auto u8 = std::u8string(utf8.begin(), utf8.end());
        return std::filesystem::path(u8).wstring(); // UTF-8 -> UTF-16 by the standard's rules
    }
    std::optional<std::string> get() const {
        const std::wstring name = wide(name_);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
        if (n == 0) {
            return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
        }
        std::wstring value(n, L'\0');
        value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), n));
        const std::u8string u8 = std::filesystem::path(value).u8string();
        return std::string(u8.begin(), u8.end());
    }
    void set(const std::optional<std::string>& value) const {
        SetEnvironmentVariableW(wide(name_).c_str(), value ? wide(*value).c_str() : nullptr);
    }
#else
    std::optional<std::string> get() const {
        const char* v = std::getenv(name_.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
#endif
    std::string name_;
    std::optional<std::string> old_;
};

/// A new empty folder under the system's temporary folder, removed with everything in it.
class TempDir final {
  public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("sayquill-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace sayquill::platform_test
