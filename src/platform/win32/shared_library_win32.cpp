// SPDX-License-Identifier: MIT
// LoadLibraryExW by full path: the wide name keeps every character, and the search for the DLLs it imports starts
// in its own folder.
#include "platform/shared_library.h"
#include "platform/win32/text_win32.h"

#include <windows.h>

namespace sayquill::platform {
namespace {

class Win32Library final : public SharedLibrary {
  public:
    explicit Win32Library(HMODULE module) : module_(module) {}
    Win32Library(const Win32Library&) = delete;
    Win32Library& operator=(const Win32Library&) = delete;
    ~Win32Library() override {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    [[nodiscard]] void* symbol(const char* name) const noexcept override {
        return reinterpret_cast<void*>(GetProcAddress(module_, name));
    }
    void keep() noexcept override { module_ = nullptr; }

  private:
    HMODULE module_;
};

} // namespace

std::string library_file_name(std::string_view stem) {
    return std::string(stem) + ".dll";
}

std::unique_ptr<SharedLibrary> open_library(const std::filesystem::path& file) {
    const std::string name = to_utf8(file.wstring());
    if (!file.is_absolute()) {
        throw LibraryError("cannot load " + name + ": not a full path");
    }
    // No message box for a damaged file: the caller tries the next one.
    const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module =
        LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    const DWORD error = GetLastError();
    SetErrorMode(old_mode);
    if (module == nullptr) {
        throw LibraryError("cannot load " + name + ": " + win32_error_text(error));
    }
    return std::make_unique<Win32Library>(module);
}

} // namespace sayquill::platform
