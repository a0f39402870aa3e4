// SPDX-License-Identifier: MIT
// Sets or clears an environment variable for one scope and puts the old value back.
#pragma once

#include <optional>
#include <string>

namespace sayquill::test {

/// Sets (or, with nullopt, removes) a variable of the process environment for one scope and restores the old
/// value. Values are UTF-8; an empty value is set, not removed. Windows: the process block that
/// GetEnvironmentVariableW reads (and the platform layer with it), not the C runtime's copy. Standard library and
/// Win32 only (support/scoped_env.cpp), so that the platform tests of the MinGW build use it too.
class ScopedEnv final {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace sayquill::test
