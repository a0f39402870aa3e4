// SPDX-License-Identifier: MIT
// Libraries opened at run time by their full path.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sayquill::platform {

/// A library could not be opened: missing, damaged, or not one for this system.
class LibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// An opened library; closing it (the destructor) unloads it unless `keep` was called.
class SharedLibrary {
  public:
    virtual ~SharedLibrary() = default;
    /// The address of the exported `name`; nullptr when the library has none. Thread: any. Never fails.
    [[nodiscard]] virtual void* symbol(const char* name) const noexcept = 0;
    /// Leaves the library loaded for the rest of the process, for code of it that stays in use.
    virtual void keep() noexcept = 0;
};

/// The file name of the library `stem` on this system: "libNAME.so" on POSIX, "NAME.dll" on Windows.
[[nodiscard]] std::string library_file_name(std::string_view stem);

/// Opens the library at the absolute path `file`, never a library of that name elsewhere on the search path; the
/// libraries it needs resolve from its own folder first. A file that is not whole (cut short in a copy or a
/// download) is refused before the system maps it. Throws LibraryError naming the file and the cause.
/// Thread: any.
[[nodiscard]] std::unique_ptr<SharedLibrary> open_library(const std::filesystem::path& file);

} // namespace sayquill::platform
