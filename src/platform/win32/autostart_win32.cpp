// SPDX-License-Identifier: MIT
// Start with the session on Windows: a value under the user's Run key.
#include "platform/autostart.h"
#include "platform/win32/text_win32.h"

#include <windows.h>

namespace sayquill::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* VALUE_NAME = L"Sayquill";

/// Owns an open registry key.
class RegistryKey final {
  public:
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    [[nodiscard]] HKEY get() const noexcept { return key_; }
    [[nodiscard]] HKEY* out() noexcept { return &key_; }

  private:
    HKEY key_ = nullptr;
};

// The key with its root, as people and the registry editor write it.
std::wstring run_key_name() {
    return std::wstring(L"HKEY_CURRENT_USER\\") + RUN_KEY;
}

std::string failure(const char* action, LSTATUS status) {
    return std::string(action) + " " + to_utf8(run_key_name()) + ": " + win32_error_text(static_cast<DWORD>(status));
}

} // namespace

std::filesystem::path autostart_location() {
    return {run_key_name()};
}

std::string set_autostart_entry(bool enabled, const std::filesystem::path& exe) {
    RegistryKey run;
    // The Run key belongs to the system: open it, never create it.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, run.out());
    if (status != ERROR_SUCCESS) {
        if (!enabled && status == ERROR_FILE_NOT_FOUND) {
            return {};
        }
        return failure("cannot open", status);
    }
    if (!enabled) {
        status = RegDeleteValueW(run.get(), VALUE_NAME);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return failure("cannot remove the value Sayquill from", status);
        }
        return {};
    }
    // Quoted, so that a path with blanks is not split into a program and arguments.
    const std::wstring data = L"\"" + exe.native() + L"\"";
    const auto data_bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)); // with the terminating NUL
    status = RegSetValueExW(run.get(), VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), data_bytes);
    if (status != ERROR_SUCCESS) {
        return failure("cannot write the value Sayquill under", status);
    }
    return {};
}

} // namespace sayquill::platform
