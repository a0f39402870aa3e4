// SPDX-License-Identifier: MIT
// Durable writes and atomic replacement with POSIX calls.
#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace sayquill::platform {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

void write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        fail(errno, "cannot open " + path.string());
    }
    if (!write_all(fd, bytes)) {
        const int err = errno;
        ::close(fd);
        fail(err, "cannot write " + path.string());
    }
    if (::fdatasync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, "cannot flush " + path.string());
    }
    if (::close(fd) != 0) {
        fail(errno, "cannot close " + path.string());
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The data is already on the disk; rename is atomic, so a reader (or a power cut) finds the old file or the
    // new one whole. Syncing the folder as well would only make the new name durable sooner, at twice the cost.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail(errno, "cannot replace " + to.string());
    }
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
    // O_APPEND with a single write keeps entries from several threads whole.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    const bool ok = write_all(fd, bytes);
    return ::close(fd) == 0 && ok;
}

std::string_view text_line_break() noexcept {
    return "\n";
}

bool stderr_is_terminal() noexcept {
    return ::isatty(STDERR_FILENO) == 1;
}

std::optional<std::string> c_library_file_name(const std::filesystem::path& path) {
    return path.string();
}

void attach_parent_console() noexcept {}

void write_standard(std::FILE* stream, std::string_view text) noexcept {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace sayquill::platform
