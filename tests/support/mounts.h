// SPDX-License-Identifier: MIT
// File systems mounted for one test: a small tmpfs (a disk that fills) or a read-only bind mount (Linux, as root).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/mount.h>

namespace sayquill::test {

/// A mount over an existing folder, undone by the destructor (lazily when something still holds it). `error()`
/// is empty once mounted, else says why mount(2) refused; a test skips on it (only root may mount).
class ScopedMount final {
  public:
    /// A tmpfs of `size` ("12m", "512k") over `dir`.
    static ScopedMount tmpfs(const std::string& dir, const std::string& size) {
        ScopedMount m(dir);
        m._mount("sayquill-test", "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str());
        return m;
    }
    /// `dir` bound over itself and made read-only: what it holds stays readable, nothing in it can be written.
    static ScopedMount read_only(const std::string& dir) {
        ScopedMount m(dir);
        if (m._mount(dir.c_str(), nullptr, MS_BIND, nullptr)) {
            (void)m._mount(nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        }
        return m;
    }
    ScopedMount(ScopedMount&& other) noexcept
        : dir_(std::move(other.dir_)), error_(std::move(other.error_)), mounted_(other.mounted_) {
        other.mounted_ = false;
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    ScopedMount& operator=(ScopedMount&&) = delete;
    ~ScopedMount() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    explicit ScopedMount(std::string dir) : dir_(std::move(dir)) {}
    bool _mount(const char* source, const char* type, unsigned long flags, const char* data) {
        if (::mount(source, dir_.c_str(), type, flags, data) != 0) {
            error_ = "mount " + dir_ + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }

    std::string dir_;
    std::string error_;
    bool mounted_ = false;
};

/// The bytes a process may still write where `path` lies.
inline std::int64_t free_bytes(const std::filesystem::path& path) {
    return static_cast<std::int64_t>(std::filesystem::space(path).available);
}

/// Writes a file of zeros at `path` until `free_bytes` are left where it lies (0: until the file system is full).
inline bool fill_disk(const QString& path, std::int64_t keep_free_bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    const QByteArray block(qsizetype{64} * 1024, '\0');
    const std::filesystem::path where = path.toStdString();
    while (free_bytes(where) > keep_free_bytes) {
        const std::int64_t left = free_bytes(where) - keep_free_bytes;
        if (f.write(block.constData(), std::min<std::int64_t>(left, block.size())) <= 0) {
            return keep_free_bytes == 0;
        }
    }
    return true;
}

} // namespace sayquill::test
