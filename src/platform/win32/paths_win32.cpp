// SPDX-License-Identifier: MIT
// Per-user folders on Windows: the environment first, then the shell's known folders.
#include "platform/paths.h"
#include "platform/win32/text_win32.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

namespace sayquill::platform {
namespace {

// Absent when the variable is not set; an empty text when it is set to nothing.
std::optional<std::wstring> environment_utf16(const wchar_t* name) {
    std::wstring value;
    DWORD size = 0;
    for (;;) {
        // A set but empty variable also returns 0, with the last error left alone.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name, value.data(), size);
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::wstring();
        }
        if (n < size) {
            value.resize(n);
            return value;
        }
        // Too small: n is the size needed with the terminating NUL. Another thread may grow the value between
        // the two calls, hence the loop.
        size = n;
        value.resize(size);
    }
}

struct CoTaskMemFreer {
    void operator()(wchar_t* p) const noexcept { CoTaskMemFree(p); }
};

} // namespace

std::optional<std::string> environment(const char* name) {
    auto value = environment_utf16(to_utf16(name).c_str());
    if (!value) {
        return std::nullopt;
    }
    return to_utf8(*value);
}

void set_environment_if_unset(const char* name, const char* value) noexcept {
    // The C runtime reads its own copy of the environment, which SetEnvironmentVariableW leaves alone; _putenv_s
    // changes that copy and the process's.
    if (std::getenv(name) == nullptr) {
        _putenv_s(name, value);
    }
}

std::filesystem::path home_dir() {
    if (auto profile = environment_utf16(L"USERPROFILE"); profile && !profile->empty()) {
        return {*profile};
    }
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &raw);
    // The buffer must be freed even when the call fails.
    const std::unique_ptr<wchar_t, CoTaskMemFreer> owned(raw);
    if (FAILED(hr) || raw == nullptr) {
        return {};
    }
    return {std::wstring(raw)};
}

std::filesystem::path settings_base_dir() {
    if (auto appdata = environment_utf16(L"APPDATA"); appdata && !appdata->empty()) {
        return {*appdata};
    }
    return home_dir();
}

std::filesystem::path cache_base_dir() {
    if (auto local = environment_utf16(L"LOCALAPPDATA"); local && !local->empty()) {
        return {*local};
    }
    return home_dir() / L"AppData" / L"Local";
}

std::filesystem::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const auto size = static_cast<DWORD>(buffer.size());
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) {
            return {};
        }
        // A truncated name fills the buffer exactly (long paths exceed MAX_PATH).
        if (n < size) {
            buffer.resize(n);
            return {buffer};
        }
        if (buffer.size() >= 32768) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::vector<std::string> command_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        // No wide view of the command line: what the C library gave is better than nothing.
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
    }
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(to_utf8(wide[i]));
    }
    LocalFree(wide);
    return args;
}

} // namespace sayquill::platform
