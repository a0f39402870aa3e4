// SPDX-License-Identifier: MIT
// dlopen by full path, after a check that the file holds every byte its headers name.
#include "platform/shared_library.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <vector>

namespace sayquill::platform {
namespace {

class PosixLibrary final : public SharedLibrary {
  public:
    explicit PosixLibrary(void* handle) : handle_(handle) {}
    PosixLibrary(const PosixLibrary&) = delete;
    PosixLibrary& operator=(const PosixLibrary&) = delete;
    ~PosixLibrary() override {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    [[nodiscard]] void* symbol(const char* name) const noexcept override { return dlsym(handle_, name); }
    void keep() noexcept override { handle_ = nullptr; }

  private:
    void* handle_;
};

template <typename T> bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(&out), sizeof out);
    return static_cast<bool>(in);
}

// glibc maps a library's segments as its program headers describe them, whether or not the file holds them;
// touching a page past the file's end then kills the process with SIGBUS. So the headers are held against the
// file's size first.
void check_whole(const std::filesystem::path& file) {
    const auto fail = [&](const std::string& why) { throw LibraryError("cannot load " + file.string() + ": " + why); };
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) {
        fail(ec.message());
    }
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    if (!in || !read_at(in, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        fail("it is not a 64-bit ELF library");
    }
    const auto within = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    if (!within(header.e_phoff, std::uint64_t{header.e_phnum} * header.e_phentsize) ||
        !within(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) {
        fail("the file is cut short (" + std::to_string(size) + " bytes)");
    }
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!read_at(in, header.e_phoff + std::uint64_t{i} * sizeof segment, segment) ||
            (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz))) {
            fail("the file is cut short (" + std::to_string(size) + " bytes)");
        }
    }
}

} // namespace

std::string library_file_name(std::string_view stem) {
    return "lib" + std::string(stem) + ".so";
}

std::unique_ptr<SharedLibrary> open_library(const std::filesystem::path& file) {
    if (!file.is_absolute()) {
        throw LibraryError("cannot load " + file.string() + ": not a full path");
    }
    check_whole(file);
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        throw LibraryError("cannot load " + file.string() + ": " + (why != nullptr ? why : "unknown error"));
    }
    return std::make_unique<PosixLibrary>(handle);
}

} // namespace sayquill::platform
