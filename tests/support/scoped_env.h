// SPDX-License-Identifier: MIT
// Sets or clears an environment variable for one scope and puts the old value back; standard library and Win32
// only, so that the platform tests of the MinGW build use it too.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace sayquill::test {

/// Sets (or, with nullopt, removes) a variable of the process environment for one scope and restores the old
/// value. Values are UTF-8; an empty value is set, not removed. Windows: the process block that
/// GetEnvironmentVariableW reads (and the platform layer with it), not the C runtime's copy.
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

} // namespace sayquill::test
