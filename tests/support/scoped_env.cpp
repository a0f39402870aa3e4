// SPDX-License-Identifier: MIT
// The process environment for ScopedEnv: the C library on POSIX, the process block on Windows.
#include "support/scoped_env.h"

#include <utility>

#ifdef _WIN32
#include <filesystem>
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace sayquill::test {
namespace {

#ifdef _WIN32
std::wstring wide(const std::string& utf8) {
    const auto u8 = std::u8string(utf8.begin(), utf8.end());
    return std::filesystem::path(u8).wstring(); // UTF-8 -> UTF-16 by the standard's rules
}

std::optional<std::string> get(const std::string& name) {
    const std::wstring wide_name = wide(name);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0) {
        return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
    }
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), n));
    const std::u8string u8 = std::filesystem::path(value).u8string();
    return std::string(u8.begin(), u8.end());
}

void set(const std::string& name, const std::optional<std::string>& value) {
    SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}
#else
std::optional<std::string> get(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
}

void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}
#endif

} // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(get(name_)) {
    set(name_, value);
}

ScopedEnv::~ScopedEnv() {
    set(name_, old_);
}

} // namespace sayquill::test
