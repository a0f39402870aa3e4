// SPDX-License-Identifier: MIT
// Per-user folders on Linux (XDG base directories).
#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace sayquill::platform {

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) {
        return std::nullopt;
    }
    return std::string(v);
}

void set_environment_if_unset(const char* name, const char* value) noexcept {
    ::setenv(name, value, 0);
}

std::filesystem::path home_dir() {
    if (auto h = environment("HOME"); h && !h->empty()) {
        return *h;
    }
    // No HOME (a service started with a bare environment): ask the password database.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir) {
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path settings_base_dir() {
    if (auto a = environment("APPDATA"); a && !a->empty()) {
        return *a;
    }
    if (auto x = environment("XDG_CONFIG_HOME"); x && !x->empty()) {
        return *x;
    }
    return home_dir() / ".config";
}

std::filesystem::path cache_base_dir() {
    if (auto x = environment("XDG_CACHE_HOME"); x && !x->empty()) {
        return *x;
    }
    return home_dir() / ".cache";
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::vector<std::string> command_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

} // namespace sayquill::platform
